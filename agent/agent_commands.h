// runwarden-agent: the subcommands, each one function that main calls
// with the subcommand's arguments and whose result is the exit status.
#ifndef RUNWARDEN_AGENT_COMMANDS_H
#define RUNWARDEN_AGENT_COMMANDS_H

namespace runwarden::agent_tool {

class Arguments;

int command_run(Arguments &args);
int command_report(Arguments &args);
int command_status(Arguments &args);
int command_control(Arguments &args, bool cancel);
int command_list(Arguments &args);
// reopen --run-dir DIR: the monitor opens its file destinations again.
int command_reopen(Arguments &args);

}  // namespace runwarden::agent_tool

#endif
