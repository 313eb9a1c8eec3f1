// A scripted FTP peer whose downloads end early with "226 Transfer complete", for the tests of how a
// download is measured and when a move deletes the server's file. Run it concurrently
// (ftptest::CScriptedPeer(DownloadCheckPeerScript(...), true)): a pane keeps its session open while
// the jobs open theirs.
#pragma once

#include <string>

namespace downloadchecktest {

// The peer serves the files below `storeDir` (folders too: "CWD", "PWD" and "STAT -a" list them) and
// appends every command it is sent to the file "commands" there. It offers MODE Z (unless `features`
// holds "nomodez") and the words of `features`: "SIZE" answered, "SIZE550" offered and refused,
// "XCRC" (the CRC-32 of the file or of a range, "path" start end or path end), "XCRCRANGE" (the same
// with the range before it: "250 0 N CRC", N the length of the file), "SIZENEG" (SIZE answered with a
// sign: "213 -N", N a third of the length), "SIZEINA" (SIZE answered in TYPE A too, with the length
// the file has with CR LF line ends), "MDTM" (the file's time). Like ProFTPD it
// refuses SIZE in TYPE A, sends a text in TYPE A with CR LF for each LF that has none, and honours
// "REST". "DELE" deletes the file. The listing shows each file's time to the minute ("Dec 14 04:49").
// What "RETR" sends goes by the file's name:
//   short...       half of the data, then "226"
//   zshort...      half of the data under MODE Z only
//   atsize...      as many bytes of the data as the file has (in TYPE A: cut by its line ends' CRs)
//   byone...       the data but its last byte
//   bythousand...  the data but its last 1000 bytes
//   byfivehundred... the data but its last 500 bytes
//   drift...       the data but its last 500 bytes the first time, 1000 the second, ...
//   other...       the data with its middle byte changed
//   once...        the first time as the rest of the name says (half of the data where it says
//                  nothing of the above), then the data from the restart position
//   empty...       no byte, then "226"
//   grown...       the file grows by 1000 bytes before it is sent (a live log)
// any other name the whole file.
inline std::string DownloadCheckPeerScript(const std::string& storeDir, const std::string& features)
{
    return "STORE = '" + storeDir + "'\nFEATURES = '" + features + "'.split()\n" + R"PY(import re, time, zlib
modez = 'nomodez' not in FEATURES
aliases = {'SIZE550': 'SIZE', 'SIZENEG': 'SIZE', 'SIZEINA': 'SIZE', 'XCRCRANGE': 'XCRC'}
offered = sorted(set(aliases.get(f, f) for f in FEATURES if f != 'nomodez'))
ascii = False
mode = 'S'
listener = None
rest = 0
cwd = '/'
send('220 scripted\r\n')
def local(path):
    full = path if path.startswith('/') else cwd.rstrip('/') + '/' + path
    return os.path.join(STORE, full.lstrip('/'))
def count(path):
    marker = STORE + '/.retrieved-' + path.replace('/', '_')
    n = int(open(marker).read()) + 1 if os.path.exists(marker) else 1
    open(marker, 'w').write(str(n))
    return n
while True:
    l = line()
    if not l:
        break
    cmd = l.strip()
    open(STORE + '/commands', 'a').write(cmd + '\n')
    word = cmd.split(' ')[0].upper()
    arg = cmd[len(word) + 1:]
    bounds = []
    if word == 'XCRC':
        if arg.startswith('"'):
            path, _, more = arg[1:].partition('"')
            bounds = more.split()
        else:
            path, _, more = arg.partition(' ')
            bounds = ['0', more] if more else []
    else:
        path = arg
    name = path.rsplit('/', 1)[-1]
    target = local(path)
    if word == 'USER': send('331 password\r\n')
    elif word == 'PASS': send('230 in\r\n')
    elif word == 'FEAT': send('211-Features:\r\n' + (' MODE Z\r\n' if modez else '') + ''.join(' %s\r\n' % f for f in offered) + ' REST STREAM\r\n211 End\r\n')
    elif word == 'TYPE':
        ascii = arg.upper() == 'A'; send('200 type\r\n')
    elif word == 'CWD':
        if os.path.isdir(target):
            rel = os.path.relpath(target, STORE)
            cwd = '/' if rel == '.' else '/' + rel
            send('250 here\r\n')
        else: send('550 no such folder\r\n')
    elif word == 'PWD': send('257 "%s"\r\n' % cwd)
    elif word == 'STAT':
        folder = local(cwd)
        send('212-Status of %s:\r\n' % cwd)
        for n in sorted(os.listdir(folder)):
            if n == 'commands' or n.startswith('.'): continue
            p = os.path.join(folder, n)
            kind = 'd' if os.path.isdir(p) else '-'
            when = time.strftime('%b %d %H:%M', time.gmtime(os.path.getmtime(p)))
            send(' %srw-r--r--   1 ftp  ftp  %d %s %s\r\n' % (kind, 4096 if kind == 'd' else os.path.getsize(p), when, n))
        send('212 End of status\r\n')
    elif word == 'MODE' and (modez or arg.upper() == 'S'):
        mode = arg.upper(); send('200 mode\r\n')
    elif word == 'OPTS': send('501 unsupported MODE Z option: ENGINE\r\n')
    elif word == 'REST':
        rest = int(arg); send('350 Restarting at %d\r\n' % rest)
    elif word == 'PASV':
        listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(1)
        p = listener.getsockname()[1]
        send('227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n' % (p // 256, p % 256))
    elif word == 'RETR':
        if not os.path.isfile(target):
            rest = 0; send('550 no such file\r\n'); continue
        n = count(path)
        if name.startswith('grown'):
            open(target, 'ab').write(b'another line of the log\n' * 40 + b'the last bytes.\n')
        data = open(target, 'rb').read()
        d, _ = listener.accept(); send('150 go\r\n')
        wire = re.sub(b'(?<!\r)\n', b'\r\n', data) if ascii else data
        kind = name[4:] if name.startswith('once') else name
        cut = None
        if name.startswith('once') and n > 1: pass
        elif kind.startswith('atsize'): cut = len(data)
        elif kind.startswith('byone'): cut = len(wire) - 1
        elif kind.startswith('bythousand'): cut = len(wire) - 1000
        elif kind.startswith('byfivehundred'): cut = len(wire) - 500
        elif kind.startswith('drift'): cut = len(wire) - 500 * n
        elif name.startswith('short') or (name.startswith('zshort') and mode == 'Z') or name.startswith('once'): cut = len(wire) // 2
        wire = b'' if name.startswith('empty') else wire[:cut] if cut is not None else wire[rest:]
        if kind.startswith('other'):
            m = len(wire) // 2
            wire = wire[:m] + bytes([wire[m] ^ 1]) + wire[m + 1:]
        d.sendall(zlib.compress(wire) if mode == 'Z' else wire)
        d.close(); rest = 0
        send('226 Transfer complete\r\n')
    elif word == 'SIZE' and 'SIZE' in offered:
        if ascii and 'SIZEINA' not in FEATURES: send('550 SIZE not allowed in ASCII mode\r\n')
        elif 'SIZE550' in FEATURES: send('550 SIZE not available\r\n')
        elif not os.path.isfile(target): send('550 no such file\r\n')
        elif ascii: send('213 %d\r\n' % len(re.sub(b'(?<!\r)\n', b'\r\n', open(target, 'rb').read())))
        elif 'SIZENEG' in FEATURES: send('213 -%d\r\n' % (os.path.getsize(target) // 3))
        else: send('213 %d\r\n' % os.path.getsize(target))
    elif word == 'MDTM' and 'MDTM' in offered:
        if os.path.isfile(target): send('213 %s\r\n' % time.strftime('%Y%m%d%H%M%S', time.gmtime(os.path.getmtime(target))))
        else: send('550 no such file\r\n')
    elif word == 'XCRC' and 'XCRC' in offered:
        if not os.path.isfile(target): send('550 no such file\r\n'); continue
        data = open(target, 'rb').read()
        part = data[int(bounds[0]):int(bounds[1])] if len(bounds) == 2 else data
        if 'XCRCRANGE' in FEATURES: send('250 0 %d %08X\r\n' % (len(part), zlib.crc32(part) & 0xffffffff))
        else: send('250-Computing CRC32 digest\r\n250 %08X\r\n' % (zlib.crc32(part) & 0xffffffff))
    elif word == 'DELE':
        if os.path.isfile(target):
            os.remove(target); send('250 DELE command successful\r\n')
        else: send('550 no such file\r\n')
    elif word == 'QUIT':
        send('221 bye\r\n'); break
    else:
        send('500 unknown\r\n')
)PY";
}

}  // namespace downloadchecktest
