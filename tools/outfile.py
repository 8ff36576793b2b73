"""Output files of the tools, written the way tessmere-sim writes its own
(sim/output/atomic_file.h), so that a name is treated for what it stands for:

  - nothing yet, or a regular file: written to a temporary file in the same
    folder (a short name of its own) and renamed over it, keeping the
    replaced file's permission bits; a failed write leaves no file behind
  - a regular file without any write bit, or not writable by this user:
    refused, not replaced
  - a symbolic link: followed, so the link stays a link
  - a device, a FIFO or a terminal: written in place; a write error there
    (a full device) is an error
  - "-": standard output
  - a folder, a socket, a missing folder: refused

check() looks without writing, so that a tool can refuse a bad name before
it does any work. OutputError.status is 2 for a name that cannot be used,
1 for a write that failed.
"""
import os
import stat
import sys
import tempfile

MAX_LINKS = 40


class OutputError(Exception):
    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


def resolve(path):
    """("replace" | "in-place" | "stdout", the path after following links)."""
    if not path:
        raise OutputError("no output file name")
    if path == "-":
        return "stdout", path
    original = path
    for _ in range(MAX_LINKS + 1):
        if path.endswith("/"):
            raise OutputError(f"{original}: is a folder name, not a file name")
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            folder = os.path.dirname(path) or "."
            if not os.path.isdir(folder):
                raise OutputError(f"{original}: folder '{folder}' does not exist")
            return "replace", path
        except OSError as e:
            raise OutputError(f"{original}: cannot look at it: {e.strerror}")
        if stat.S_ISLNK(st.st_mode):
            target = os.readlink(path)
            path = target if os.path.isabs(target) else os.path.join(os.path.dirname(path), target)
            continue
        if stat.S_ISDIR(st.st_mode):
            raise OutputError(f"{original}: is a folder, not a file")
        if stat.S_ISSOCK(st.st_mode):
            raise OutputError(f"{original}: is a socket, not a file")
        if stat.S_ISREG(st.st_mode):
            # The mode bits count for root too: a file made read-only on purpose stays.
            if not st.st_mode & 0o222 or not os.access(path, os.W_OK):
                raise OutputError(f"{original}: is read-only; not replaced")
            return "replace", path
        return "in-place", path
    raise OutputError(f"{original}: too many symbolic links")


def check(path):
    resolve(path)


def write(path, data):
    """Writes bytes (or text, as UTF-8) to path; raises OutputError."""
    if isinstance(data, str):
        data = data.encode()
    kind, target = resolve(path)
    try:
        if kind == "stdout":
            sys.stdout.flush()
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
            return
        if kind == "in-place":
            fd = os.open(target, os.O_WRONLY | os.O_NOCTTY)
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
            finally:
                os.close(fd)
            return
    except OSError as e:
        raise OutputError(f"{path}: cannot write: {e.strerror}", 1)
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    try:
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(target) or ".", prefix=".tsm-")
    except OSError as e:
        raise OutputError(f"{path}: cannot create: {e.strerror}")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except OSError as e:
        os.unlink(tmp)
        raise OutputError(f"{path}: cannot write: {e.strerror}", 1)
    except BaseException:
        os.unlink(tmp)
        raise
