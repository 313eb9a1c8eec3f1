// CGuiTrustAnswerer: answers the engine's trust questions (an unverified server certificate, an
// unknown SSH host key) by asking the user in a task dialog with "Refuse", "Accept once" and
// "Always", showing host, port, the key's algorithm or the certificate's reasons and dates, and the
// fingerprint.
//
// The engine asks on a client's worker thread: the question is posted to the GUI thread and the
// worker waits until it is answered. Asked on the GUI thread it is shown at once. When the owner
// widget is gone by the time the question reaches the GUI thread, or the application is gone, the
// answer is "Refuse". What "Accept once" and "Always" then mean (the run's trust cache, the pinned
// store, the paused connect deadline) is the engine's.
//
// Tests: the dialog is a task dialog, so the test answer provider answers it under "task" with the
// button index (0 Refuse, 1 Accept once, 2 Always); the fragment "host key" or "certificate"
// matches the main instruction.
//
// Threads: made on the GUI thread; the Ask functions may be called on any thread. The owner of a
// handler keeps the answerer alive while the handler may be called.
#pragma once

#include "base/cert_trust.h"
#include "base/tstring.h"

#include <QPointer>
#include <QWidget>

class CGuiTrustAnswerer {
public:
    explicit CGuiTrustAnswerer(QWidget* owner) : m_Owner(owner) {}

    plib::ETrustAnswer AskCertificate(const plib::SCertificateQuestion& question) const;
    plib::ETrustAnswer AskHostKey(const plib::TString& host, int port, const plib::TString& algorithm,
                                  const plib::TString& fingerprint) const;

private:
    plib::ETrustAnswer Ask(const plib::TString& instruction, const plib::TString& content) const;

    // Read only on the GUI thread.
    QPointer<QWidget> m_Owner;
};
