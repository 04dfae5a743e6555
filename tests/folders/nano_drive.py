# Drives nano through a pseudo-terminal: opens the file, types a line,
# writes it out (^O, Enter) and quits (^X), each step once the screen shows
# that nano is ready for it. Exit status: nano's, or 1 with a reason.
import os, pty, sys, select
path = sys.argv[1]
pid, fd = pty.fork()
if pid == 0:
    os.environ['TERM'] = 'xterm'
    os.execvp('nano', ['nano', '--ignorercfiles', path])
seen = b''
def until(marker, limit=20):
    global seen
    import time
    end = time.monotonic() + limit
    while marker not in seen:
        left = end - time.monotonic()
        if left <= 0:
            sys.exit('nano: no ' + repr(marker))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                return
until(b'^X')
os.write(fd, b'added by nano\r')
seen = b''
os.write(fd, b'\x0f')
until(b'File Name to Write')
seen = b''
os.write(fd, b'\r')
until(b'Wrote')
os.write(fd, b'\x18')
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
