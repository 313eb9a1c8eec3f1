// A scripted FTP peer that ends downloads of a 5 MiB file in several ways, for the download job's
// tests and the client program's. Run it concurrently (ftptest::CScriptedPeer(PeerScript(), true)):
// a client's file pane keeps its session open while its transfers open their own.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace endingstest {

constexpr std::uint64_t kFileSize = 5 << 20;
constexpr std::uint64_t kCut = 1 << 20;
// The files' time (2020-09-13); the listing gives its day ("Sep 13  2020").
constexpr time_t kServerTime = 1600000000;

// The served bytes: a pattern whose period (251) does not divide the cut, so that a resume at the
// wrong place shows in the content.
inline std::string Served()
{
    std::string bytes(kFileSize, '\0');
    for (std::uint64_t i = 0; i < kFileSize; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// Every file but "empty" is 5 MiB ("SIZE" and the listing, "STAT -a", say so), in whatever folder it
// is asked for; "REST" at or beyond 5 MiB is refused. How "RETR" ends, by the file's name:
//   cut-226     the bytes up to the first MiB, then "226"
//   cut-426     the bytes up to the first MiB, then "426"
//   cut-control the bytes up to the first MiB, then the control connection closes without a reply
//   cut-silent  the bytes up to the first MiB, then no reply at all
//   cut-once    the first "RETR" as cut-226; later ones honour "REST" and send the rest
//   fail-451    no byte, then "451"
//   empty       no byte (its size is 0), then "226"
//   whole       the bytes from the restart position on, then "226"
inline std::string PeerScript()
{
    return R"PY(global retrieved, held, served
if 'retrieved' not in globals():
    retrieved = {}
    held = []  # connections kept open without a word (their reader keeps them open)
    served = (bytes(range(251)) * 20890)[:5 << 20]
send('220 scripted\r\n')
listener = None
rest = 0
cwd = '/'
while True:
    l = line()
    if not l:
        break
    cmd = l.strip()
    word = cmd.split(' ')[0].upper()
    arg = cmd[len(word) + 1:]
    name = arg.rsplit('/', 1)[-1]
    if word == 'USER': send('331 password\r\n')
    elif word == 'PASS': send('230 in\r\n')
    elif word == 'FEAT': send('211-Features:\r\n SIZE\r\n REST STREAM\r\n211 End\r\n')
    elif word == 'SYST': send('215 UNIX Type: L8\r\n')
    elif word == 'PWD': send('257 "%s" is the current directory\r\n' % cwd)
    elif word == 'CWD':
        cwd = arg if arg.startswith('/') else cwd.rstrip('/') + '/' + arg
        send('250 changed\r\n')
    elif word in ('TYPE', 'NOOP', 'MODE', 'STRU'): send('200 ok\r\n')
    elif word == 'SIZE':
        send('213 %d\r\n' % (0 if name == 'empty' else len(served)))
    elif word == 'REST':
        if int(arg) >= len(served):
            send('554 Restart position beyond the end of the file\r\n')
        else:
            rest = int(arg); send('350 Restarting at %d\r\n' % rest)
    elif word == 'PASV':
        listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(1)
        p = listener.getsockname()[1]
        send('227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n' % (p // 256, p % 256))
    elif word == 'STAT':
        send('212-Status of .:\r\n')
        for n in ('cut-226', 'cut-426', 'cut-control', 'cut-silent', 'cut-once'):
            send(' -rw-r--r--   1 ftp  ftp  %d Sep 13  2020 %s\r\n' % (len(served), n))
        send('212 End of status\r\n')
    elif word == 'RETR':
        d, _ = listener.accept(); send('150 go\r\n')
        retrieved[name] = retrieved.get(name, 0) + 1
        whole = name == 'whole' or (name == 'cut-once' and retrieved[name] > 1)
        if name not in ('fail-451', 'empty'):
            d.sendall(served[rest:] if whole else served[rest:1 << 20])
        d.close()
        rest = 0
        if name == 'cut-426': send('426 Connection closed; transfer aborted\r\n')
        elif name == 'fail-451': send('451 Local error in processing\r\n')
        elif name == 'cut-control':
            c.shutdown(socket.SHUT_RDWR); break
        elif name == 'cut-silent':
            held.append(f); break
        else: send('226 Transfer complete\r\n')
    elif word == 'QUIT':
        send('221 bye\r\n'); break
    else:
        send('500 unknown\r\n')
)PY";
}

}  // namespace endingstest
