// The error category of the client library's own failures.
#include "agent.h"

namespace runwarden::agent {

namespace {

class Category : public std::error_category {
public:
    const char *name() const noexcept override { return "runwarden"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::ping_refused:
            return "the monitor closed the connection instead of answering the ping";
        case Errc::connection_closed:
            return "the monitor closed the connection";
        case Errc::malformed_reply:
            return "the monitor's reply is not one the control protocol allows";
        case Errc::malformed_notification:
            return "the monitor's standard output is not a notification";
        case Errc::no_notification:
            return "the monitor ended its standard output without a notification: it failed before the job";
        case Errc::unsendable_argument:
            return "an argument holds a newline or a NUL byte: the command stream cannot carry it";
        case Errc::reaped_elsewhere:
            return "the monitor has ended and was reaped by another part of the program";
        case Errc::not_the_monitor:
            return "what listens on the control port is not the run's monitor";
        case Errc::monitor_gone:
            return "the run's monitor no longer runs";
        case Errc::incomplete_control_file:
            return "the control file does not hold its four lines whole";
        }
        return "unknown runwarden error " + std::to_string(code);
    }
};

}  // namespace

const std::error_category &error_category() noexcept
{
    static const Category category;
    return category;
}

}  // namespace runwarden::agent
