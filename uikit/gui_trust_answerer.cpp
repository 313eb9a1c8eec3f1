/*
 * Builds the text of a certificate or host-key question line by line and puts it to the user in
 * one task dialog on the GUI thread, turning the pressed button into a trust answer.
 * AskCertificate and AskHostKey only assemble the content; Ask carries it through CallOnGuiThread,
 * which keeps a worker thread blocked until the dialog closes.
 */
#include "uikit/gui_trust_answerer.h"

#include "uikit/gui_thread_call.h"
#include "uikit/task_dialog_builder.h"
#include "language/translation.h"

#include <algorithm>
#include <string>

namespace {

plib::TString Line(const wchar_t* label, const plib::TString& value)
{
    // Only the label is translated; the value goes in as given, so "Server:" with "host:443" gives
    // the translated label, a space, "host:443" and a newline.
    return Tr(label) + L" " + value + L"\n";
}

plib::TString HostAndPort(const plib::TString& host, int port)
{
    return host + L":" + plib::TString(std::to_wstring(port));
}

} // namespace

plib::ETrustAnswer CGuiTrustAnswerer::AskCertificate(const plib::SCertificateQuestion& question) const
{
    plib::TString content = Line(L"Server:", HostAndPort(question.host, question.port));
    // Our words for a problem come in the program's language; the TLS library's text as it stands.
    const std::vector<plib::TString>& ours = plib::CertificateProblemPhrases();
    plib::TString reasons;
    // Reasons are joined with ", ", with no separator before the first, so two reasons read "A,
    // B".
    for (const plib::TString& reason : question.reasons) {
        const bool own = std::find(ours.begin(), ours.end(), reason) != ours.end();
        reasons += (reasons.IsEmpty() ? plib::TString() : plib::TString(L", ")) + (own ? Tr(reason) : reason);
    }
    // With no reasons the "Problems:" line is left out entirely.
    if (!reasons.IsEmpty())
        content += Line(L"Problems:", reasons);
    if (question.changed)
        content += Tr(L"This server showed a different certificate before.") + L"\n";
    content += Line(L"Subject:", question.subject);
    content += Line(L"Issuer:", question.issuer);
    content += Line(L"Valid from:", question.validFrom);
    content += Line(L"Valid until:", question.validUntil);
    content += Line(L"SHA-256 fingerprint:", question.fingerprint);
    return Ask(Tr(L"The server's certificate could not be verified. Trust it?"), content);
}

plib::ETrustAnswer CGuiTrustAnswerer::AskHostKey(const plib::TString& host, int port, const plib::TString& algorithm,
                                                 const plib::TString& fingerprint) const
{
    plib::TString content = Line(L"Server:", HostAndPort(host, port));
    content += Line(L"Key type:", algorithm);
    content += Line(L"Fingerprint:", fingerprint);
    return Ask(Tr(L"The server's host key is not known. Trust it?"), content);
}

plib::ETrustAnswer CGuiTrustAnswerer::Ask(const plib::TString& instruction, const plib::TString& content) const
{
    // Refuse stays the answer when CallOnGuiThread returns without running the call, when the
    // owner is gone, or on any unlisted result; capturing it by reference works because
    // CallOnGuiThread returns only after the call ran or was discarded.
    plib::ETrustAnswer answer = plib::ETrustAnswer::Refuse;
    CallOnGuiThread([&] {
        if (!m_Owner)
            return;   // the pane went while the question was on its way
        CTaskDialogBuilder builder;
        builder->m_Config.hwndParent = m_Owner;
        builder->m_Config.pszMainIcon = TD_WARNING_ICON;
        builder.AppendText(builder->m_Config.pszMainInstruction, instruction);
        builder.AppendText(builder->m_Config.pszContent, content);
        builder.AddCancelButton(Tr(L"Refuse"));
        builder.AddButton(Tr(L"Accept once"), false, false);
        builder.AddButton(Tr(L"Always"), false, false);
        // Results 1 and 2 are the indexes of "Accept once" and "Always"; the cancel button and
        // anything else fall through to Refuse.
        switch (builder.Show()) {
        case 1:
            answer = plib::ETrustAnswer::AcceptOnce;
            break;
        case 2:
            answer = plib::ETrustAnswer::AcceptAndRemember;
            break;
        default:
            break;
        }
    });
    return answer;
}
