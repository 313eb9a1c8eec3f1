// The message channel between our programs: what window messages between processes were in the
// Windows design (the hand-over of a URL to the running instance, a drop from the shell, a request
// to come to the front or to close).
//
// A program listens, once its main window is complete, on a local stream socket in the runtime
// folder (base/runtime_folder.h) named "<executable file name>.<process id>.sock". A sender
// connects, writes one message and reads one reply; then the connection ends.
//
// Wire form of a message and of a reply: a frame of a 4-byte big-endian length and that many bytes
// (at most 64 KiB). A message's bytes are its verb and its fields, each field preceded by one NUL:
//   OPEN     url, then the sender's other command-line arguments, which are not opened (none or more)
//   DROP     source folder, destination folder
//   ACTIVATE, CLOSE, PING   no fields
// Fields are bytes (a path may hold any byte but NUL) and are only data: no field is ever run or
// interpreted by the channel. A reply's bytes are one of "OK", "BUSY" (a modal dialog is open,
// nothing done), "STAYED" (the window is still there after the close), "REFUSED".
//
// Both ends accept only a peer of the same user (SO_PEERCRED). The listener answers REFUSED, and
// logs at level 2, for a peer of another user, a frame over 64 KiB, an unknown verb or a wrong
// number of fields; a sender does not send to a listener of another user.
#pragma once

#include "base/thread.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <functional>
#include <mutex>
#include <vector>

namespace plib {

enum class ChannelVerb { Open, Drop, Activate, Close, Ping };

// None: no answer (no listener, the process ended, the connection broke, or the sender's time-out).
enum class ChannelReply { None, Ok, Busy, Stayed, Refused };

// The largest message or reply, in bytes after the length.
constexpr std::size_t kMaxChannelFrame = 64 * 1024;

struct CChannelMessage {
    ChannelVerb Verb = ChannelVerb::Ping;
    std::vector<TString> Fields;
    // Set by the listener: the sender's process id (from the socket's credentials).
    DWORD SenderProcessId = 0;
};

// The wire words: "OPEN", "DROP", "ACTIVATE", "CLOSE", "PING"; "OK", "BUSY", "STAYED", "REFUSED"
// ("" for ChannelReply::None).
const char* GetChannelVerbText(ChannelVerb verb);
const char* GetChannelReplyText(ChannelReply reply);

// A listener of the channel. Its thread accepts one connection at a time: it reads the message
// (at most 5000 ms for a whole frame), calls the handler on the listener thread, and writes the
// handler's reply. The handler may hand the message to the GUI thread and wait for it there, but
// must not wait for a thread that is stopping the listener. An exception from the handler is
// logged and answered REFUSED.
class CChannelListener : private CThread {
public:
    using Handler = std::function<ChannelReply(const CChannelMessage& message)>;

    CChannelListener();
    // Stop.
    ~CChannelListener() override;

    // Starts listening on `socketPath`, by default GetChannelSocketPath() of this process (a file
    // already there was left by an ended process of the same id and is replaced). False when it is
    // already listening or the socket could not be made (logged at level 4 with the reason; the
    // last error holds it).
    bool Start(Handler handler, const TString& socketPath = TString());

    // Stops listening (a message being handled is finished first) and removes the socket file.
    // Blocks until the listener thread has ended: never call it on a thread that the handler may
    // be waiting for (use Withdraw there). Safe when not listening.
    void Stop();

    // Ends listening without waiting: the socket's name goes at once (nobody new finds or reaches
    // the program), and the listener thread ends after the message it is handling, answering no
    // further message. For the handler itself and the GUI thread when the main window closes.
    void Withdraw();

    // The socket path while listening; empty otherwise.
    TString GetSocketPath() const;

private:
    DWORD Run() override;
    void Serve(int connection);

    mutable std::mutex m_Lock;
    Handler m_Handler;
    TString m_SocketPath;
    int m_Socket = -1;
};

// The socket path of a process: runtime folder + executable file name + "." + id + ".sock". The
// defaults are the calling process and its executable. Empty when the runtime folder is refused.
TString GetChannelSocketPath(DWORD processId = 0, const TString& executableFileName = TString());

// A listening process found in the runtime folder.
struct CChannelEndpoint {
    DWORD ProcessId = 0;
    TString SocketPath;
};

// The endpoints in the runtime folder in ascending process id order, the calling process's own
// included. Socket files of processes that have ended are removed on the way.
std::vector<CChannelEndpoint> ListChannelEndpoints();

// The size of the message's frame without its length: the verb and each field with its NUL. A
// message is sent only when this is at most kMaxChannelFrame.
std::size_t GetChannelMessageSize(const CChannelMessage& message);

// Sends a message to the process's endpoint (or to a socket path) and returns its reply. Waits
// for the reply while the peer lives, at most `milliseconds` (INFINITE: no limit). None when the
// process has no endpoint, nobody listens there (a socket file left behind is then removed), the
// process ended before it answered, or the time ran out. REFUSED without sending when the peer
// belongs to another user or the message does not fit one frame. Blocks the calling thread.
ChannelReply SendChannelMessage(DWORD processId, const CChannelMessage& message, DWORD milliseconds = INFINITE);
ChannelReply SendChannelMessageTo(const TString& socketPath, const CChannelMessage& message,
                                  DWORD milliseconds = INFINITE);

} // namespace plib
