// The start-up check of the URL-scheme handlers.
#include "app/default_handler_check.h"

#include "uikit/task_dialog_builder.h"
#include "language/translation.h"
#include "url_handlers/default_handler.h"

using plib::TString;

std::vector<TString> GetUnhandledSchemes()
{
    std::vector<TString> unhandled;
    // The result keeps the order of ProtocolsToHandle.
    for (const TString& scheme : CDefaultHandlerOptions().ProtocolsToHandle) {
        if (!IsDefaultHandlerFor(scheme))
            unhandled.push_back(scheme);
    }
    return unhandled;
}

void CheckDefaultHandler()
{
    CDefaultHandlerOptions options;
    const std::vector<TString> unhandled = GetUnhandledSchemes();
    // DefaultHandler 0 means never take the schemes over, and with nothing unhandled there is
    // nothing to ask.
    if (options.DefaultHandler == 0 || unhandled.empty())
        return;

    if (options.DefaultHandler == -1) {
        std::vector<TString> urls;
        for (const TString& scheme : unhandled)
            urls.push_back(scheme.ToLower() + L"://");
        // One text, as the translation tables hold it.
        const TString content =
            TrFormat(L"Corvane is not currently your default file transfer protocol handler. Would you like to "
                     L"make it your default handler?\n\nSelecting Yes will associate Corvane Client with the "
                     L"following URLs: %s.",
                     JoinStrings(urls, L", "));

        bool dontAskAgain = false;
        int answer = 0;
        {
            CTaskDialogBuilder builder;
            builder.AppendText(builder->m_Config.pszMainInstruction,
                               Tr(L"Default file transfer handler"));
            builder.AppendText(builder->m_Config.pszContent, content);
            builder.AppendText(builder->m_Config.pszVerificationText,
                               Tr(L"Don't show this message again."));
            // The dialog writes the checkbox state into dontAskAgain.
            builder->m_pVerificationChecked = &dontAskAgain;
            builder->m_Config.pszMainIcon = TD_WARNING_ICON;
            builder.SetMessageBoxButtons(MB_YESNO);
            answer = builder.Show();
        }
        if (dontAskAgain) {
            // With the box ticked, Yes stores 1 and later starts take over without asking, while
            // No stores 0 and later starts do nothing.
            options.DefaultHandler = answer == IDYES ? 1 : 0;
            options.Save();
        }
        // An unticked No stores nothing, so the question comes back at the next start.
        if (answer != IDYES)
            return;
    }

    // Reached after Yes, or at once for any stored value other than 0 and -1.
    for (const TString& scheme : unhandled)
        SetAsDefaultHandler(scheme, TString());
}
