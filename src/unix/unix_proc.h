// Module-internal functions of unix_proc, shared by its files: identity
// decoding, the conversion of command texts, the job's environment, the
// executable lookup and the small pure helpers of the spawn and the wait.
#ifndef RUNWARDEN_UNIX_PROC_H
#define RUNWARDEN_UNIX_PROC_H

#include <cstdint>
#include <sys/time.h>

#include "platform.h"

struct cgroup_job_user;

// Fills pe->user from the user and group databases: the named user (or the
// effective user's entry), the named group (or the user's primary group),
// and refuses a resulting uid 0 or gid 0 unless allow_root is non-zero. A
// switch is needed for the user (the group) when any of the process's real,
// effective and saved ids differs from the job's. 0, or -1 with
// pe->error/errorjr recorded and in *error the failed look-up's errno, 0 for
// a refused identity, or ENOMEM when the entry could not be copied.
int decode_user(const char *user, const char *group, int allow_root, proc_execution *pe, int *error);

// The identity the job will have, looked up the way the switch will do it,
// for the cgroup parent's check: *user with up to `capacity` of its groups
// in groups. False when there is nothing to check: a root job (it could
// leave any cgroup), or an entry not found (the switch then fails the run).
bool job_identity(const proc_params *par, cgroup_job_user *user, gid_t *groups, int capacity);

// Converts a UTF-8 text into a fresh buffer of three times its length plus
// one byte. 0 with the buffer in *out; -1 with *error ENOMEM when it cannot
// be allocated, 0 when the text cannot be converted.
int convert_to_local(const char *utf8, char **out, int *error);

// A heap copy of text between two double quotes, or null.
char *enclose(const char *text);

// Converts text and encloses it in double quotes. 0 with the result in *out;
// -1 with *error as convert_to_local leaves it (ENOMEM for the enclosed copy).
int convert_and_enclose(const char *utf8, char **out, int *error);

// Adds "name=value" to the process environment; the string is never freed.
// 0, or -1 with ENOMEM or putenv's errno in *error.
int set_var(const char *name, const char *value, int *error);

// Builds the job's environment in the process environment: the command's
// entries in order, then HOME, VOLARI_SHELL, LOGNAME, LOGIN and USER from the
// job user. 0, or -1 with *error from the failing step (earlier settings stay).
int set_env(proc_params *par, USERDES *user, int *error);

// Looks up utf8_exec_file (a name with "/" is taken as a path, otherwise it is
// searched along PATH) and tests that the real user may execute it.
// 0 with the path (heap, locale's character set, owned by the caller) in
// *file_to_exec. -1 with the reason in *error (ENOENT, EACCES, access()'s
// errno, ENOMEM when the name's buffer cannot be allocated, 0 when the name
// cannot be converted); *file_to_exec is also set when access() refused it.
int check_exec(const char *utf8_exec_file, char **file_to_exec, int *error);

// The error code a failed check_exec leaves for the spawn to record, by the
// *error it returned.
int exec_check_error_code(int error);

// Processor time in milliseconds: seconds of both times × 1000 plus their
// microseconds / 1000 (remainder dropped), in 64-bit arithmetic.
int64_t cpu_time_ms(const timeval &user_time, const timeval &system_time);

#endif
