// A TCP relay on 127.0.0.1 in front of a test server, whose server-to-client direction a test can
// hold: HoldAfter(n) lets n more bytes of the server through and then keeps the rest back (the
// client waits as on a slow network) until Release(). Both directions are passed on unchanged
// otherwise, for every connection made to Port(); what clients sent is kept (ClientBytes), so that
// a test sees what a server behind the relay was told. HoldOpenConnections and CutOpenConnections
// act on the connections open at the call alone (a client's session, while its reconnections pass).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class CTcpRelay {
public:
    // With `listening` false the port is taken but refuses every connection (a server that is down)
    // until Listen().
    explicit CTcpRelay(int targetPort, bool listening = true);
    ~CTcpRelay();   // closes every connection
    CTcpRelay(const CTcpRelay&) = delete;
    CTcpRelay& operator=(const CTcpRelay&) = delete;

    // The port a client connects to; 0 when the relay could not listen.
    int Port() const { return m_port; }
    // Starts accepting on the port (a server back up).
    void Listen();
    // From now on, passes `bytes` more bytes from the server and holds what follows (also while it
    // holds: the held bytes then go on up to the new allowance).
    void HoldAfter(std::size_t bytes);
    // Passes everything again, the held bytes first.
    void Release();
    // True while holding and the allowance is used up: the server's bytes wait.
    bool IsHolding() const;
    // The connections open now pass none of their server's bytes from here on (a reply that would
    // come only after the client has given up: it never comes while the client waits); they end
    // when the client closes them. Connections made later pass. Returns once the relay holds them.
    void HoldOpenConnections();
    // Closes both ends of every connection open now (the connection lost); later ones pass. Returns
    // once they are closed.
    void CutOpenConnections();
    // The next piece a client sends that holds `text` (a command) cuts its connection, once: before
    // the server gets it (`afterReply` false), or once the server has started to answer it, before
    // the answer reaches the client (`afterReply` true: the server did what it was told, and the
    // client never hears so). With `goAway` the server goes down there: every connection is cut,
    // and the port refuses until Listen().
    void CutAtClientText(const std::string& text, bool afterReply, bool goAway = false);
    // The held connections that their clients closed so far.
    int GivenUp() const;
    // Every byte that clients sent through the relay so far, all connections in the order read.
    std::string ClientBytes() const;

private:
    void Run();
    // Replaces the listener by a bound socket that does not listen. Under m_lock.
    void StopListeningLocked();
    void Wake();
    // Has the relay's thread apply `request` to the connections open now and waits until it has.
    void ApplyToOpenConnections(int request);

    const int m_targetPort;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_lock;
    bool m_holding = false;
    bool m_listening = false;
    std::size_t m_allowance = 0;
    std::string m_clientBytes;
    int m_request = 0;          // kHold or kCut for the thread to apply; 0 when none waits
    int m_givenUp = 0;
    std::string m_cutText;      // CutAtClientText's, until it has cut
    bool m_cutAfterReply = false;
    bool m_cutGoesAway = false;
    std::condition_variable m_applied;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testsupport
