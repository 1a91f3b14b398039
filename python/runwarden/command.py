"""Building a job's command: the argument vector and the command stream."""

from __future__ import annotations

import enum
from typing import Dict, Iterable, List, Optional, Set, Tuple

from .errors import CommandError


class Opener(enum.Enum):
    """Who opens a redirection target: the job user (lower-case options) or
    the monitor with its own rights (upper-case options)."""

    USER = "user"
    MONITOR = "monitor"


def file_target(path: str) -> str:
    """The redirection text of a file: ``file,PATH``."""
    return "file," + path


def socket_target(host: str, port: int) -> str:
    """The redirection text of a client socket: ``csock,HOST,PORT``."""
    return "csock,%s,%d" % (host, port)


class JobCommand:
    """A job's command. Setters return ``self``, so a command reads as one
    chain; list setters (arg, env, redirections) append in call order."""

    def __init__(self) -> None:
        self._single: Dict[str, str] = {}
        self._flags: Set[str] = set()
        self._args: List[str] = []
        self._env: List[str] = []
        self._redirections: List[Tuple[str, str]] = []
        self._limits: List[str] = []
        self._raw: List[str] = []

    def _set(self, letter: str, value: object) -> "JobCommand":
        self._single[letter] = str(value)
        return self

    def _flag(self, letter: str, on: bool) -> "JobCommand":
        if on:
            self._flags.add(letter)
        else:
            self._flags.discard(letter)
        return self

    def executable(self, path: str) -> "JobCommand":
        return self._set("f", path)

    def arg(self, value: str) -> "JobCommand":
        self._args.append(value)
        return self

    def args(self, values: Iterable[str]) -> "JobCommand":
        self._args.extend(values)
        return self

    def user(self, name: str) -> "JobCommand":
        return self._set("u", name)

    def group(self, name: str) -> "JobCommand":
        return self._set("g", name)

    def allow_root(self, allow: bool = True) -> "JobCommand":
        return self._flag("r", allow)

    def cwd(self, directory: str) -> "JobCommand":
        return self._set("c", directory)

    def env(self, entry: str) -> "JobCommand":
        """One ``NAME=VALUE`` entry of the job's environment (-D)."""
        self._env.append(entry)
        return self

    def input(self, target: str) -> "JobCommand":
        self._redirections.append(("i", target))
        return self

    def output(self, target: str, by: Opener = Opener.USER) -> "JobCommand":
        self._redirections.append(("o" if by is Opener.USER else "O", target))
        return self

    def error(self, target: str, by: Opener = Opener.USER) -> "JobCommand":
        self._redirections.append(("e" if by is Opener.USER else "E", target))
        return self

    def combined(self, target: str, by: Opener = Opener.USER) -> "JobCommand":
        self._redirections.append(("b" if by is Opener.USER else "B", target))
        return self

    def port_range(self, min_port: int, max_port: int) -> "JobCommand":
        self._set("z", min_port)
        return self._set("Z", max_port)

    def launcher(self, path: str) -> "JobCommand":
        return self._set("l", path)

    def trace(self, path: str) -> "JobCommand":
        return self._set("t", path)

    def debug_trace(self, on: bool = True) -> "JobCommand":
        return self._flag("a", on)

    def diagnostic_file(self, path: str) -> "JobCommand":
        return self._set("h", path)

    def exit_file(self, path: str) -> "JobCommand":
        return self._set("m", path)

    def control_file(self, path: str) -> "JobCommand":
        """Where the monitor writes its port, address and pid (-w)."""
        return self._set("w", path)

    def job_id(self, identifier: str) -> "JobCommand":
        return self._set("d", identifier)

    def skip_check(self, skip: bool = True) -> "JobCommand":
        return self._flag("s", skip)

    def interactive(self, on: bool = True) -> "JobCommand":
        return self._flag("I", on)

    def kill_grace(self, seconds: int) -> "JobCommand":
        return self._set("k", seconds)

    def lease(self, seconds: int) -> "JobCommand":
        return self._set("K", seconds)

    def cgroup(self, path: str) -> "JobCommand":
        return self._set("G", path)

    def cgroup_limit(self, setting: str) -> "JobCommand":
        """One ``FILE=VALUE`` limit of the job's cgroup (-L)."""
        self._limits.append(setting)
        return self

    def raw(self, argument: str) -> "JobCommand":
        """An argument appended verbatim after everything else."""
        self._raw.append(argument)
        return self

    @property
    def job_id_value(self) -> Optional[str]:
        return self._single.get("d")

    @property
    def exit_file_value(self) -> Optional[str]:
        return self._single.get("m")

    @property
    def control_file_value(self) -> Optional[str]:
        return self._single.get("w")

    @property
    def trace_value(self) -> Optional[str]:
        return self._single.get("t")

    def arguments(self) -> List[str]:
        """The option arguments, without the program name. Every value
        travels as an argument of its own (the monitor takes the whole next
        argument as the value, even when it begins with a dash)."""
        out: List[str] = []

        def value(letter: str) -> None:
            if letter in self._single:
                out.extend(("-" + letter, self._single[letter]))

        def flag(letter: str) -> None:
            if letter in self._flags:
                out.append("-" + letter)

        for letter in "ltw":
            value(letter)
        flag("a")
        for letter in "hmdzZug":
            value(letter)
        flag("r")
        value("c")
        for entry in self._env:
            out.extend(("-D", entry))
        for letter, target in self._redirections:
            out.extend(("-" + letter, target))
        flag("s")
        flag("I")
        for letter in "kKG":
            value(letter)
        for setting in self._limits:
            out.extend(("-L", setting))
        value("f")
        for argument in self._args:
            out.extend(("-A", argument))
        out.extend(self._raw)
        return out

    def command_stream(self, program_name: str = "runwarden") -> bytes:
        """The command stream: the program-name line, one line per argument
        (an empty one as the line of a single NUL byte: an empty line ends
        the stream) and the closing empty line. Raises ``CommandError`` for
        an argument the stream cannot carry (holding a line feed or a NUL)."""
        lines = [program_name] + self.arguments()
        for line in lines:
            if "\n" in line or "\0" in line:
                raise CommandError("an argument holding a line feed or a NUL byte cannot be sent "
                                   "in a command stream: %r" % line)
        return ("".join((line or "\0") + "\n" for line in lines) + "\n").encode("utf-8", "surrogateescape")
