// A scripted FTP peer whose replies to transfer commands prove less than they say, for the transfer
// jobs' tests. Run it concurrently (ftptest::CScriptedPeer(RepliesPeerScript(...),
// true)): a job's client keeps its session while another opens.
#pragma once

#include <string>

namespace repliestest {

// The peer serves the files of `storeDir` and stores uploads there; every command line it receives
// goes to the file `commandLog`, one a line. It speaks SIZE and REST STREAM, but not MODE Z. By the
// name of the file:
//   final-226-*  "RETR", "STOR" and "APPE" are answered "226 Transfer complete" at once, without a
//   final-250-*  preliminary reply, a data connection or any byte ("250 Requested file action okay,
//                completed" for final-250-*)
// and by the words of the name between its dashes, in any order:
//   norest       "REST" is accepted (350) and ignored: "RETR" sends the file from its first byte
//   nosize       "SIZE" is refused (550)
//   growing      "SIZE" gives half the file's length: the file grows while it is sent
//   xcrc         "XCRC" gives the CRC-32 of the file or of a range ("path" 0 end, or path end);
//                for other files it is an unknown command
//   125          "RETR", "STOR" and "APPE" open with "125 Data connection already open" (else 150)
//   hold         every "RETR" holds its data after its opening reply until the test lets it go: the
//                peer makes the file `commandLog`.held-N (N counts the RETR commands it was sent in
//                all its sessions) and waits for `commandLog`.go-N; a session that the client closes
//                meanwhile gets none of that data
//   cut          the first "RETR" sends half of what it would and then "226": a transfer cut short,
//                which the client repeats over a new connection
//   stall        every "RETR" sends its first 65536 bytes and then nothing more until the client gives
//                up (a transfer under way when the client is killed)
// Every other file is served from the "REST" position on, as a server should.
// With `late`, one reply comes late, on the session that asked, and the session then goes on: with
// `lateSeconds` 0 it is held until the client has given up on it (it closed that session or opened
// another), so that it is late on any machine however busy; otherwise it comes `lateSeconds` after its
// command arrived (a checksum is computed within that time, not before it starts), for a wait that
// lasts longer than the reply time-out. "WORD N" delays the reply to the Nth command WORD the peer was sent in all its sessions
// ("TYPE 1": the first login's "TYPE I"; "XCRC 2": the second checksum), and "RETR N 150",
// "RETR N 226" (or "STOR ...") the opening or the final reply of the Nth transfer. A late "XCRC"
// is listed in the features, so that uploads ask for it too. "WORD N =CODE" answers the Nth WORD at
// once with another command's reply instead of its own: "=227" a PASV reply, "=213" a SIZE reply,
// "=200" a TYPE reply.
// With `valueLines` of 1 or more the peer speaks MDTM too (the file's modification time, UTC), and
// every reply that carries a value (PASV, SIZE, MDTM, PWD) comes on that many lines: words on the
// opening ones ("227-listen socket created"), the value on the last ("227 (127,0,0,1,4,1)").
inline std::string RepliesPeerScript(const std::string& storeDir, const std::string& commandLog,
                                     const std::string& late = {}, double lateSeconds = 0, int valueLines = 0)
{
    return "STORE = '" + storeDir + "'\nLOG = '" + commandLog + "'\nLATE = '" + late +
           "'.split()\nLATE_SECONDS = " + std::to_string(lateSeconds) + "\nVALUE_LINES = " +
           std::to_string(valueLines) + "\n" + R"PY(import select, zlib
def value(code, words, last):
    # A reply that carries a value; on VALUE_LINES lines, its value on the last one.
    send(''.join('%s-%s\r\n' % (code, words) for _ in range(VALUE_LINES - 1)) + '%s %s\r\n' % (code, last))
def late(word, phase=None):
    if len(LATE) != (2 if phase is None else 3) or LATE[0] != word or (phase and LATE[2] != phase):
        return
    sent = sum(1 for logged in open(LOG) if logged.split()[:1] == [word])
    if sent != int(LATE[1]):
        return
    if LATE_SECONDS > 0:
        # Counted from the command's arrival: the work before the reply (a checksum) is part of it.
        time.sleep(max(0, arrived + LATE_SECONDS - time.time()))
        return
    given_up()
def sessions():
    return sum(1 for logged in open(LOG) if logged.split()[:1] == ['USER'])
def given_up():
    # The client has given up on this session when it closed it or logged in on another one.
    opened = sessions()
    deadline = time.time() + 300
    while time.time() < deadline and sessions() == opened:
        readable, _, _ = select.select([c], [], [], 0.05)
        if readable:
            try:
                if not c.recv(65536):
                    return
            except OSError:
                return
STRAY = {'=227': '227 Entering Passive Mode (127,0,0,1,4,1).\r\n', '=213': '213 1000\r\n', '=200': '200 Type set to I\r\n'}
def stray(word):
    if len(LATE) != 3 or LATE[0] != word or LATE[2] not in STRAY:
        return False
    if sum(1 for logged in open(LOG) if logged.split()[:1] == [word]) != int(LATE[1]):
        return False
    send(STRAY[LATE[2]])
    return True
FINAL = {'226': '226 Transfer complete\r\n', '250': '250 Requested file action okay, completed\r\n'}
send('220 scripted\r\n')
listener = None
target = None
rest = 0
def open_data():
    if listener is not None:
        d, _ = listener.accept()
        return d
    d = socket.socket(); d.connect(target)
    return d
while True:
    l = line()
    if not l:
        break
    arrived = time.time()
    cmd = l.strip()
    open(LOG, 'a').write(cmd + '\n')
    word = cmd.split(' ')[0].upper()
    arg = cmd[len(word) + 1:]
    if word == 'XCRC':
        # "path" [start end], or path [end]
        if arg.startswith('"'):
            quoted, _, bounds = arg[1:].partition('"')
            bounds = bounds.split()
            end = int(bounds[1]) if len(bounds) == 2 else None
        else:
            quoted, _, bound = arg.partition(' ')
            end = int(bound) if bound else None
        name = quoted.rsplit('/', 1)[-1]
    else:
        name = arg.rsplit('/', 1)[-1]
    path = os.path.join(STORE, name)
    words = name.split('-')
    opening = '125 Data connection already open; transfer starting\r\n' if '125' in words else '150 Opening BINARY mode data connection\r\n'
    if word != 'XCRC': late(word)
    if stray(word): continue
    if word == 'USER': send('331 password\r\n')
    elif word == 'PASS': send('230 in\r\n')
    elif word == 'FEAT': send('211-Features:\r\n SIZE\r\n REST STREAM\r\n' + (' XCRC\r\n' if LATE[:1] == ['XCRC'] else '') + (' MDTM\r\n' if VALUE_LINES else '') + '211 End\r\n')
    elif word == 'PWD': value('257', 'Current directory', '"/" is the current directory')
    elif word == 'CWD': send('250 changed\r\n')
    elif word in ('TYPE', 'NOOP'): send('200 ok\r\n')
    elif word == 'MODE':
        send('200 ok\r\n' if arg.upper() == 'S' else '504 Unsupported transfer mode\r\n')
    elif word == 'SIZE':
        if not os.path.isfile(path): send('550 %s: No such file or directory\r\n' % name)
        elif 'nosize' in words: send('550 SIZE not allowed for %s\r\n' % name)
        elif 'growing' in words: send('213 %d\r\n' % (os.path.getsize(path) // 2))
        else: value('213', 'File size', '%d' % os.path.getsize(path))
    elif word == 'MDTM' and VALUE_LINES:
        if not os.path.isfile(path): send('550 %s: No such file or directory\r\n' % name)
        else: value('213', 'File modification time', time.strftime('%Y%m%d%H%M%S', time.gmtime(os.path.getmtime(path))))
    elif word == 'XCRC' and 'xcrc' in words and os.path.isfile(path):
        # Read a MiB at a time: a file of hundreds of MiB is summed without a copy of it in memory.
        crc = 0
        left = end
        with open(path, 'rb') as source:
            while left is None or left > 0:
                chunk = source.read(1 << 20 if left is None else min(1 << 20, left))
                if not chunk: break
                crc = zlib.crc32(chunk, crc)
                if left is not None: left -= len(chunk)
        reply = '250 %08X\r\n' % (crc & 0xFFFFFFFF)
        late(word); send(reply)
    elif word == 'REST':
        rest = int(arg); send('350 Restarting at %d\r\n' % rest)
    elif word == 'PASV':
        listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(1)
        p = listener.getsockname()[1]
        if VALUE_LINES > 1: value('227', 'listen socket created', '(127,0,0,1,%d,%d)' % (p // 256, p % 256))
        else: send('227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n' % (p // 256, p % 256))
    elif word == 'PORT':
        n = arg.split(','); target = ('.'.join(n[:4]), int(n[4]) * 256 + int(n[5])); listener = None
        send('200 PORT command successful\r\n')
    elif word == 'STAT':
        send('212-Status of /:\r\n')
        for n in sorted(os.listdir(STORE)):
            send(' -rw-r--r--   1 ftp  ftp  %d Sep 13  2020 %s\r\n' % (os.path.getsize(os.path.join(STORE, n)), n))
        send('212 End of status\r\n')
    elif word in ('RETR', 'STOR', 'APPE') and name.startswith('final-'):
        rest = 0
        send(FINAL[name[6:9]])
    elif word == 'RETR':
        if not os.path.isfile(path):
            rest = 0; send('550 %s: No such file or directory\r\n' % name); continue
        d = open_data(); late(word, '150'); send(opening)
        retrs = sum(1 for logged in open(LOG) if logged.split()[:1] == ['RETR'])
        if 'hold' in words:
            open(LOG + '.held-%d' % retrs, 'w').close()
            deadline = time.time() + 300
            while time.time() < deadline and not os.path.exists(LOG + '.go-%d' % retrs):
                readable, _, _ = select.select([c], [], [], 0.02)
                if readable and not c.recv(65536, socket.MSG_PEEK):
                    break
            if not os.path.exists(LOG + '.go-%d' % retrs):
                # The client gave up on this session: its data never comes.
                d.close()
                break
        with open(path, 'rb') as source:
            if 'norest' not in words: source.seek(rest)
            left = -1
            asked = sum(1 for logged in open(LOG) if logged.split()[:1] == ['RETR'] and logged.strip().endswith(name))
            if 'cut' in words and asked == 1:
                left = (os.path.getsize(path) - source.tell()) // 2
            if 'stall' in words:
                d.sendall(source.read(65536))
                given_up()
                left = 0
            while left != 0:
                chunk = source.read(1 << 20 if left < 0 else min(1 << 20, left))
                if not chunk: break
                if left > 0: left -= len(chunk)
                d.sendall(chunk)
        d.close(); rest = 0
        late(word, '226'); send('226 Transfer complete\r\n')
    elif word in ('STOR', 'APPE'):
        d = open_data(); late(word, '150'); send(opening)
        raw = b''
        while True:
            b = d.recv(65536)
            if not b: break
            raw += b
        d.close()
        open(path, 'ab' if word == 'APPE' else 'wb').write(raw)
        late(word, '226'); send('226 Transfer complete\r\n')
    elif word == 'DELE':
        if os.path.isfile(path):
            os.remove(path); send('250 DELE command successful\r\n')
        else: send('550 %s: No such file or directory\r\n' % name)
    elif word == 'QUIT':
        send('221 bye\r\n'); break
    else:
        late(word); send('500 unknown\r\n')
)PY";
}

}  // namespace repliestest
