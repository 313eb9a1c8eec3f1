#include "servers/quick_connect_dialog.h"

#include "uikit/custom_auto_complete.h"
#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "uikit/ui_helpers.h"
#include "language/translation.h"
#include "base/inet_address.h"
#include "uikit/progress_dialog.h"
#include "servers/connect_to_server_thread.h"
#include "servers/server_properties_dialog.h"
#include "transfer/clients/client_factory.h"
#include "transfer/server_list.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QUrl>

#include <algorithm>
#include <cwctype>

namespace {

// The record type of a URL scheme (already in lower case); false for a scheme that is none of ours.
bool TypeOfScheme(const plib::TString& scheme, plib::TString& type)
{
    if (scheme == L"ftp")
        return true;   // the record's own default, "Plain FTP"
    if (scheme == L"sftp")
        type = Ftp::SecureFtpText();
    else if (scheme == L"ftpsx")
        type = Ftp::ExplicitFtpsText();
    else if (scheme == L"ftpsi")
        type = Ftp::ImplicitFtpsText();
    else
        return false;
    return true;
}

// A URL as quick connect reads it (the host field, Open URL and a URL handed over all come here).
QUrl CrackUrl(const plib::TString& text)
{
    return QUrl(ToQString(text), QUrl::TolerantMode);
}

// The host part of a cracked URL as an address text: an IPv6 address goes in brackets, so that a
// port appended to it stays readable.
plib::TString HostOfUrl(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.contains(QLatin1Char(':')))
        return FromQString(QLatin1Char('[') + host + QLatin1Char(']'));
    return FromQString(host);
}

// True when the text holds a control character (a line break, a NUL...): a decoded URL part like
// that would end up inside a protocol command.
bool HoldsControlCharacter(const QString& text)
{
    for (const QChar ch : text)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F)
            return true;
    return false;
}

// Inserts `text` into the combo's list in case-blind order (the list is sorted) unless the list
// already holds exactly that text.
void AddSortedItem(QComboBox& combo, const QString& text)
{
    if (combo.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0)
        return;
    int at = 0;
    while (at < combo.count() && QString::compare(combo.itemText(at), text, Qt::CaseInsensitive) <= 0)
        ++at;
    combo.insertItem(at, text);
}

} // namespace

namespace {

bool IsSchemeLetter(wchar_t ch)
{
    return (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z');
}

bool IsSchemeCharacter(wchar_t ch)
{
    return IsSchemeLetter(ch) || (ch >= L'0' && ch <= L'9') || ch == L'+' || ch == L'-' || ch == L'.';
}

// True when `text` from `from` to the first of "/?#" (or its end) is a port number.
bool IsPortAt(const std::wstring& text, std::size_t from)
{
    const std::size_t end = std::min(text.find_first_of(L"/?#", from), text.size());
    if (end == from || end - from > 5)
        return false;
    for (std::size_t i = from; i < end; ++i)
        if (text[i] < L'0' || text[i] > L'9')
            return false;
    return true;
}

// Where the password of a URL that starts its user information's ':' at `colon` ends: at the '@'
// after it, or, where that '@' is followed by a scheme and "://" ("ftp://u:p@ss://x@host/"), at the
// next '@' after that "://", as often as that repeats. npos when no '@' follows the ':'.
std::size_t FindPasswordEnd(const std::wstring& text, std::size_t colon)
{
    std::size_t at = text.find(L'@', colon);
    while (at != std::wstring::npos && at + 1 < text.size() && IsSchemeLetter(text[at + 1])) {
        std::size_t scheme = at + 1;
        while (scheme < text.size() && IsSchemeCharacter(text[scheme]))
            ++scheme;
        if (text.compare(scheme, 3, L"://") != 0)
            break;
        const std::size_t next = text.find(L'@', scheme + 3);
        if (next == std::wstring::npos)
            break;
        at = next;
    }
    return at;
}

// The ':' that starts the password of the URL whose "://" stands at `slashes`, outside the brackets
// of an IPv6 host: the first ':' before the last '@' of the authority (a user name may hold an '@');
// else the first of ":@/?#" after it when that is a ':'; else, after a user name's '@', a ':' that
// no port follows (a password cut at a blank). npos when the URL has no password part.
std::size_t FindPasswordColon(const std::wstring& text, std::size_t slashes)
{
    std::size_t from = slashes + 3;
    if (from < text.size() && text[from] == L'[') {
        const std::size_t close = text.find(L']', from);
        if (close == std::wstring::npos)
            return std::wstring::npos;
        from = close + 1;
    }
    // A user name may hold an unencoded '@' (an e-mail log-in, "bob@example.com"): the password
    // starts at the first ':' before the last '@' of the authority.
    const std::size_t end = std::min(text.find_first_of(L"/?#", from), text.size());
    const std::size_t lastAt = end > from ? text.rfind(L'@', end - 1) : std::wstring::npos;
    if (lastAt != std::wstring::npos && lastAt >= from) {
        const std::size_t colon = text.find(L':', from);
        if (colon < lastAt)
            return colon;
    }
    const std::size_t colon = text.find_first_of(L":@/?#", from);
    if (colon == std::wstring::npos || text[colon] == L'/' || text[colon] == L'?' || text[colon] == L'#')
        return std::wstring::npos;
    if (text[colon] == L':')
        return colon;
    // "user@e.mail:word" with no '@' after the word, cut by the shell at a blank in the password:
    // what follows that ':' is no port.
    std::size_t host = colon + 1;
    if (host < end && text[host] == L'[')
        return std::wstring::npos;
    const std::size_t after = text.find(L':', host);
    if (after == std::wstring::npos || after + 1 >= end || IsPortAt(text, after + 1))
        return std::wstring::npos;
    return after;
}

// The ':' after the user name of an argument without a scheme that reads "user:password@host" or
// "user:word" (the first part of a password that the shell cut at a blank). A user name may hold an
// '@' (an e-mail log-in, "bob@example.com"), a '/' ("dom/alice") or a blank ("a b"), as a URL's may:
// with an '@' after it, the password starts at the first ':' before the last '@' (the host holds
// none); else at the first ':' after the last '@' that no port follows ("bob@example.com:pwA" cut
// at a blank; "alice@host:21" is a host and port). A text that starts with an IPv6 host in brackets
// has none. npos for any other text.
std::size_t FindNoSchemePasswordColon(const std::wstring& text)
{
    if (text.empty() || text[0] == L'[')
        return std::wstring::npos;
    const std::size_t lastAt = text.rfind(L'@');
    const std::size_t first = text.find(L':');
    if (first == std::wstring::npos || first == 0)
        return std::wstring::npos;
    if (lastAt == std::wstring::npos || first < lastAt)
        return first;
    // Only ':' after the last '@': of a host in brackets, a port, or a cut password.
    std::size_t host = lastAt + 1;
    if (host < text.size() && text[host] == L'[') {
        const std::size_t close = text.find(L']', host);
        if (close == std::wstring::npos)
            return std::wstring::npos;
        host = close + 1;
    }
    const std::size_t colon = text.find(L':', host);
    return colon != std::wstring::npos && !IsPortAt(text, colon + 1) ? colon : std::wstring::npos;
}


// True when `text` starts with a user name and its ':' ahead of any "://": "alice:ab://x@host" and
// "bob@example.com:cd://x@host" are "user:password@host" without a scheme whose password holds
// "://", not a URL whose scheme is "ab" (a scheme holds no ':', '@' or blank). "ftp://u:p@h",
// "name=ftp://..." and a text without "://" are not.
bool StartsWithUserBeforeUrl(const std::wstring& text)
{
    const std::size_t slashes = text.find(L"://");
    const std::size_t colon = text.find(L':');
    return slashes != std::wstring::npos && colon < slashes;
}

// True when the text before the "://" at `slashes` is a scheme: a letter, then letters, digits,
// '+', '-' or '.'.
bool IsSchemeBefore(const std::wstring& text, std::size_t slashes)
{
    if (slashes == 0 || !IsSchemeLetter(text[0]))
        return false;
    for (std::size_t i = 1; i < slashes; ++i)
        if (!IsSchemeCharacter(text[i]))
            return false;
    return true;
}

// True when `piece`, one URL as FindUrlStarts cut it, ends inside its password: it has a user
// name's ':' and no '@' after it (the shell cut "ftp://u:pass word@host/" at the blank).
bool EndsInsidePassword(const std::wstring& piece)
{
    const std::size_t slashes = piece.find(L"://");
    if (slashes == std::wstring::npos)
        return false;
    const std::size_t colon = FindPasswordColon(piece, slashes);
    return colon != std::wstring::npos && piece.find(L'@', colon) == std::wstring::npos;
}

// True when the text after the ':' at `colon` may be the first part of a password that the shell
// cut at a blank: no '@' follows, and it is no port ("host:21") and not empty ("host:").
bool IsCutPasswordAt(const std::wstring& text, std::size_t colon)
{
    return text.find(L'@', colon) == std::wstring::npos && colon + 1 < text.size() && !IsPortAt(text, colon + 1);
}

// True when the URL parser reads `url` as FindUrlStarts and FindPasswordEnd do: one URL, whose
// password (if any) ends at the first '@' after it. "ftp://u:p@ss://x@host/" reads to the parser as
// the host "ss" with the password "p"; opened, a part of the password would go to that host.
bool ParserReadsAsTheHider(const plib::TString& url)
{
    if (FindUrlStarts(url).size() > 1)
        return false;
    const std::wstring text = url.ToStdWString();
    const std::size_t slashes = text.find(L"://");
    const std::size_t colon = slashes == std::wstring::npos ? std::wstring::npos : FindPasswordColon(text, slashes);
    return colon == std::wstring::npos || FindPasswordEnd(text, colon) == text.find(L'@', colon);
}

} // namespace

std::vector<std::size_t> FindUrlStarts(const plib::TString& text)
{
    const std::wstring line = text.ToStdWString();
    // Where each URL starts: a scheme (from its first letter) right before "://". After a blank or at
    // the start of the line it always starts one; after anything else (a quote, a bracket, "name=",
    // a word) only outside the password of the URL before it, so that "://" typed in a password
    // starts no URL of its own. That password runs from the ':' after the user name to its end as
    // FindPasswordEnd reads it.
    std::vector<std::size_t> starts;
    std::size_t passwordFrom = std::wstring::npos;
    std::size_t passwordTo = std::wstring::npos;
    for (std::size_t slashes = line.find(L"://"); slashes != std::wstring::npos; slashes = line.find(L"://", slashes + 3)) {
        std::size_t begin = slashes;
        while (begin > 0 && IsSchemeCharacter(line[begin - 1]))
            --begin;
        while (begin < slashes && !IsSchemeLetter(line[begin]))
            ++begin;
        if (begin == slashes)
            continue;
        const bool afterBlank = begin == 0 || std::iswspace(line[begin - 1]);
        const bool inPassword = passwordFrom != std::wstring::npos && begin > passwordFrom && begin < passwordTo;
        if (!afterBlank && inPassword)
            continue;
        starts.push_back(begin);
        passwordFrom = FindPasswordColon(line, slashes);
        passwordTo = passwordFrom == std::wstring::npos ? std::wstring::npos : FindPasswordEnd(line, passwordFrom);
    }
    return starts;
}

plib::TString HidePasswordInUrl(const plib::TString& url)
{
    const std::wstring text = url.ToStdWString();
    const std::size_t scheme = text.find(L"://");
    if (scheme == std::wstring::npos)
        return url;
    const std::size_t colon = FindPasswordColon(text, scheme);
    if (colon == std::wstring::npos)
        return url;
    std::size_t at = std::wstring::npos;
    const QUrl cracked = CrackUrl(url.Trim());
    if (cracked.isValid() && !cracked.password(QUrl::FullyEncoded).isEmpty()) {
        // The password as the URL is read: up to the '@' that ends the user information, or past
        // an unescaped '@' that a scheme and "://" follow.
        at = FindPasswordEnd(text, colon);
    } else {
        // The URL reads without a password, or does not read at all: a password typed with an
        // unescaped '#', '?', '/' or '@' cuts the authority short there ("ftp://u:a#b@host/" reads as
        // the host "u", its port "a" and a fragment). Anything up to the last '@' may be password.
        at = text.rfind(L'@');
    }
    if (at == std::wstring::npos || at < colon) {
        // No '@': a port, or the first part of a password that was cut off ("ftp://u:pass" of
        // "ftp://u:pass word@host/" split at the blank). What is no port is hidden to the end.
        if (IsPortAt(text, colon + 1) || colon + 1 == text.size())
            return url;
        return plib::TString(text.substr(0, colon + 1) + L"***");
    }
    return plib::TString(text.substr(0, colon + 1) + L"***" + text.substr(at));
}

plib::TString HidePasswordsInCommandLine(const plib::TString& text)
{
    const std::vector<std::size_t> starts = FindUrlStarts(text);
    if (starts.empty())
        return text;
    const std::wstring line = text.ToStdWString();
    std::wstring hidden = line.substr(0, starts.front());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : line.size();
        hidden += HidePasswordInUrl(plib::TString(line.substr(starts[i], end - starts[i]))).ToStdWString();
    }
    return plib::TString(hidden);
}

plib::TString HidePasswordsInArgument(const plib::TString& argument)
{
    const std::wstring text = argument.ToStdWString();
    if (!FindUrlStarts(argument).empty() && !StartsWithUserBeforeUrl(text))
        return HidePasswordsInCommandLine(argument);
    // "user:password@host[:port][/path]", its password holding "://" or not. Without an '@' after
    // the ':', what is no port may be the first part of a password that the shell cut.
    const std::size_t colon = FindNoSchemePasswordColon(text);
    if (colon == std::wstring::npos)
        return argument;
    const std::size_t at = text.rfind(L'@');
    if (at != std::wstring::npos && at > colon)
        return plib::TString(text.substr(0, colon + 1) + L"***" + text.substr(at));
    if (IsCutPasswordAt(text, colon))
        return plib::TString(text.substr(0, colon + 1) + L"***");
    return argument;
}

std::vector<plib::TString> HidePasswordsInArguments(const std::vector<plib::TString>& arguments)
{
    std::vector<plib::TString> hidden;
    for (const plib::TString& argument : arguments)
        hidden.push_back(HidePasswordsInArgument(argument));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::vector<std::size_t> starts = FindUrlStarts(arguments[i]);
        const std::wstring text = arguments[i].ToStdWString();
        // What the argument shows up to its password's ':' when it ends inside that password: its
        // last URL's, or that of "user:..." without a scheme.
        std::wstring shown;
        if (!starts.empty() && !StartsWithUserBeforeUrl(text)) {
            const std::wstring last = text.substr(starts.back());
            if (!EndsInsidePassword(last))
                continue;
            const std::size_t slashes = starts.back() + last.find(L"://");
            const std::size_t colon = FindPasswordColon(text, slashes);
            shown = HidePasswordsInCommandLine(plib::TString(text.substr(0, starts.back()))).ToStdWString() +
                    text.substr(starts.back(), colon + 1 - starts.back());
        } else {
            const std::size_t colon = FindNoSchemePasswordColon(text);
            if (colon == std::wstring::npos || !IsCutPasswordAt(text, colon))
                continue;
            shown = text.substr(0, colon + 1);
        }
        // The password may go on in the next arguments, up to the first one that holds an '@'
        // before any URL of its own. An argument that starts with a URL of the client's schemes is
        // a URL; one of another scheme may be the rest of the password ("alice:a b://x@host").
        std::size_t end = i + 1;
        std::size_t at = std::wstring::npos;
        for (; end < arguments.size(); ++end) {
            std::vector<std::size_t> next = FindUrlStarts(arguments[end]);
            const std::wstring argumentText = arguments[end].ToStdWString();
            if (!next.empty() && next.front() == 0) {
                plib::TString type;
                const std::size_t slashes = argumentText.find(L"://");
                if (TypeOfScheme(plib::TString(argumentText.substr(0, slashes)).ToLower(), type))
                    break;
                next.erase(next.begin());
            }
            const std::wstring part = argumentText.substr(0, next.empty() ? std::wstring::npos : next.front());
            at = part.rfind(L'@');
            if (at != std::wstring::npos)
                break;
        }
        if (at == std::wstring::npos)
            continue;
        hidden[i] = plib::TString(shown + L"***");
        for (std::size_t j = i + 1; j < end; ++j)
            hidden[j] = L"***";
        const std::wstring rest = arguments[end].ToStdWString().substr(at);
        hidden[end] = L"***" + HidePasswordsInCommandLine(plib::TString(rest));
        i = end;
    }
    return hidden;
}

CQuickConnectDialog::CQuickConnectDialog(QWidget* parent)
    : ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(147, parent)
{
    resize(sizeHint());
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Label, 0, L"Host / URL:", QRect(7, 7, 46, 8)},
        {EKind::Label, 0, L"Port:", QRect(7, 23, 46, 8)},
        {EKind::Label, 0, L"Username:", QRect(7, 39, 46, 8)},
        {EKind::Label, 0, L"Password:", QRect(7, 55, 46, 8)},
        {EKind::Edit, IdHost, nullptr, QRect(54, 5, 139, 12)},
        {EKind::Edit, IdPort, nullptr, QRect(54, 21, 40, 12)},
        {EKind::ComboBox, IdUserName, nullptr, QRect(54, 37, 139, 12), kEditable},
        {EKind::Edit, IdPassword, nullptr, QRect(54, 53, 139, 12), kPassword},
        {EKind::Button, IdSave, L"Save...", QRect(89, 71, 50, 14)},
        {EKind::Button, IDOK, L"Connect", QRect(143, 71, 50, 14), kDefaultButton},
    });
    FitLabelColumn(*this, 7, 46, 54);
    UI.Host = Control<QLineEdit>(*this, IdHost);
    UI.Port = Control<QLineEdit>(*this, IdPort);
    UI.Port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), UI.Port));
    UI.UserName = Control<QComboBox>(*this, IdUserName);
    UI.Password = Control<QLineEdit>(*this, IdPassword);
    UI.Save = Control<QPushButton>(*this, IdSave);
    UI.Connect = Control<QPushButton>(*this, IDOK);
    setTabOrder(UI.Host, UI.Port);
    setTabOrder(UI.Port, UI.UserName);
    setTabOrder(UI.UserName, UI.Password);
    setTabOrder(UI.Password, UI.Save);
    setTabOrder(UI.Save, UI.Connect);

    AddAnchor(UI.Host, QPoint(0, 0), QPoint(100, 0));
    AddAnchor(UI.UserName, QPoint(0, 0), QPoint(100, 0));
    AddAnchor(UI.Password, QPoint(0, 0), QPoint(100, 0));
    AddAnchor(UI.Save, QPoint(100, 0), QPoint(100, 0));
    AddAnchor(UI.Connect, QPoint(100, 0), QPoint(100, 0));

    connect(UI.Connect, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(UI.Save, &QPushButton::clicked, this, [this] { OnSave(); });
    connect(UI.Host, &QLineEdit::textChanged, this, [this] { OnHostChanged(); });
    connect(UI.Port, &QLineEdit::textChanged, this, [this] { OnPortChanged(); });
    connect(UI.UserName, &QComboBox::currentIndexChanged, this, [this] { OnUserNameChanged(); });
    connect(UI.UserName, &QComboBox::editTextChanged, this, [this] { OnUserNameChanged(); });
    UI.Host->installEventFilter(this);
    show();
}

CQuickConnectDialog::~CQuickConnectDialog()
{
    // Each thread's destruction waits for its run; their calls still queued here are dropped.
    m_ConnectThreads.clear();
}

QSize CQuickConnectDialog::sizeHint() const
{
    return MapDialogRect(QRect(0, 0, 200, 92)).size();
}

bool CQuickConnectDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == UI.Host && event->type() == QEvent::FocusIn)
        OnHostSetFocus();
    return ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>::eventFilter(watched, event);
}

void CQuickConnectDialog::ShowHostError(const plib::TString& text)
{
    ShowBalloonTip(text, plib::TString(), UI.Host, MB_ICONERROR, false);
}

void CQuickConnectDialog::SetHostText(const plib::TString& text)
{
    const QSignalBlocker blocker(UI.Host);
    UI.Host->setText(ToQString(text));
}

void CQuickConnectDialog::SetUserNameText(const plib::TString& text)
{
    const QSignalBlocker blocker(UI.UserName);
    UI.UserName->setEditText(ToQString(text));
}

bool CQuickConnectDialog::ParseUrl(CRegisteredFtpServer& server, bool interactive)
{
    plib::TString host = FromQString(UI.Host->text()).Trim();
    // The combo's text is its selected item's when one is selected, else what was typed.
    plib::TString user = FromQString(UI.UserName->currentText());
    plib::TString password = FromQString(UI.Password->text());

    // Text before "://" that is no scheme ("alice:ab://x@host": a password holding "://") makes no
    // URL; it is refused below as no host, and no part of it is shown as a scheme.
    if (host.Find(L"://") >= 0 && IsSchemeBefore(host.ToStdWString(), static_cast<std::size_t>(host.Find(L"://")))) {
        const QUrl url = CrackUrl(host);
        const plib::TString scheme = host.Substr(0, static_cast<std::size_t>(host.Find(L"://"))).ToLower();
        // A second URL in the text, or an unescaped '@' in the password that the parser would end
        // the password at, is never opened: a part of one would reach the other's server.
        if (!url.isValid() || !ParserReadsAsTheHider(host)) {
            if (interactive)
                ShowHostError(Tr(L"The URL could not be read. Please check it and try again."));
            return false;
        }
        if (!TypeOfScheme(scheme, server.Type)) {
            if (interactive)
                ShowHostError(TrFormat(L"Service name '%s' was not recognized", scheme) + L"\n" +
                              Tr(L"Use one of the schemes ftp://, ftpsx:// (FTP over TLS, explicit), ftpsi:// (FTP "
                                 L"over TLS, implicit) or sftp://."));
            return false;
        }
        if (HoldsControlCharacter(url.userName(QUrl::FullyDecoded)) || HoldsControlCharacter(url.password(QUrl::FullyDecoded))
            || HoldsControlCharacter(url.path(QUrl::FullyDecoded))) {
            if (interactive)
                ShowHostError(Tr(L"The URL holds a line break or another control character."));
            return false;
        }
        host = HostOfUrl(url);
        if (host.IsEmpty()) {
            if (interactive)
                ShowHostError(Tr(L"Please enter a host name or URL"));
            return false;
        }
        int port = url.port(0);
        if (port == 0 && scheme == L"ftp")
            port = 21;
        if (port != 0)
            host += L":" + plib::TString::FromInt64(port);
        if (interactive) {
            // The field keeps scheme, host and port only: the user information leaves it here.
            SetHostText(scheme == L"ftp" ? host : scheme + L"://" + host);
            // The URL's user logs in with the URL's password; without one, only with a password that
            // was there for that same user (never one saved for another user of the host).
            if (!url.userName().isEmpty()) {
                const plib::TString urlUser = FromQString(url.userName(QUrl::FullyDecoded));
                if (urlUser != user)
                    password = plib::TString();
                user = urlUser;
                SetUserNameText(user);
            }
            if (!url.password().isEmpty())
                password = FromQString(url.password(QUrl::FullyDecoded));
            if (FromQString(UI.Password->text()) != password)
                UI.Password->setText(ToQString(password));
        }
        const plib::TString path = FromQString(url.path(QUrl::FullyDecoded));
        if (!path.IsEmpty())
            server.DefaultRemotePath = path;
    }

    // A host name holds no '@': "user:password@host" without a scheme is no address, and its
    // password is not sent to a resolver or written in a log as one.
    if (host.IsEmpty() || host.Find(L"@") >= 0 || host.Find(L"://") >= 0) {
        if (interactive)
            ShowHostError(Tr(L"Please enter a host name or URL"));
        return false;
    }
    // Nor is "name:word" a host and port: the word may be the first part of a password that the
    // shell cut at a blank ("alice:pass word@host").
    {
        const std::wstring text = host.ToStdWString();
        const std::size_t colon = FindNoSchemePasswordColon(text);
        if (colon != std::wstring::npos && text.find(L':', colon + 1) == std::wstring::npos && IsCutPasswordAt(text, colon)) {
            if (interactive)
                ShowHostError(Tr(L"Please enter a host name or URL"));
            return false;
        }
    }

    plib::CInetAddress address = plib::ParseInetAddress(host, 0);
    if (address.GetError().IsEmpty() && address.GetHost().IsEmpty())
        address.SetError(Tr(L"Please enter a host name or URL"));
    if (!address.GetError().IsEmpty()) {
        // The error names the text, which may hold a password ("alice:p[w:x", cut by the shell).
        if (interactive) {
            plib::TString error = address.GetError();
            error.ReplaceAll(host, HidePasswordsInArgument(host));
            ShowHostError(error);
        }
        return false;
    }
    if (address.GetPort() != 0) {
        if (interactive) {
            const QSignalBlocker blocker(UI.Port);
            UI.Port->clear();
        }
    } else if (!UI.Port->text().isEmpty()) {
        const int port = UI.Port->text().toInt();
        if (port < 1 || port > 65535) {
            if (interactive)
                ShowBalloonTip(Tr(L"Please enter a port number from 1 to 65535"), plib::TString(), UI.Port,
                               MB_ICONERROR, false);
            return false;
        }
        address.SetPort(port);
    }
    if (address.GetPort() == 0)
        address.SetPort(Ftp::GetDefaultPort(server.Type));

    if (user.IsEmpty()) {
        user = AnonymousUserName;
        password = AnonymousPassword;
    }
    server.Address = address.ToString();
    server.UserName = user;
    server.Password = password;
    server.Name = user + L"@" + server.Address;
    return true;
}

bool CQuickConnectDialog::OnOK()
{
    CRegisteredFtpServer server;
    if (!ParseUrl(server, true))
        return true;
    if (ReuseOpenPaneCallback && ReuseOpenPaneCallback(server))
        return true;
    m_Busy = true;
    StartConnectThread(server);
    m_Busy = false;
    return true;
}

void CQuickConnectDialog::OnSave()
{
    CRegisteredFtpServer server;
    if (ParseUrl(server, true) && SaveServerCallback)
        SaveServerCallback(server);
}

void CQuickConnectDialog::OnHostChanged()
{
    if (m_Busy)
        return;
    {
        // Emptied as a whole: the list and the typed text. The password goes with them: it belongs
        // to the host it was typed or saved for.
        const QSignalBlocker blocker(UI.UserName);
        UI.UserName->clear();
        UI.UserName->clearEditText();
        UI.Password->clear();
    }
    CRegisteredFtpServer typed;
    if (!ParseUrl(typed, false))
        return;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    bool found = false;
    for (const CRegisteredFtpServer& saved : servers) {
        if (saved.Address != typed.Address || saved.Type != typed.Type)
            continue;
        const QSignalBlocker blocker(UI.UserName);
        AddSortedItem(*UI.UserName, ToQString(saved.UserName));
        found = true;
    }
    if (!found)
        return;
    {
        const QSignalBlocker blocker(UI.UserName);
        UI.UserName->setCurrentIndex(0);
    }
    OnUserNameChanged();
}

void CQuickConnectDialog::OnUserNameChanged()
{
    if (m_Busy || UI.UserName->currentText().isEmpty())
        return;
    CRegisteredFtpServer typed;
    if (!ParseUrl(typed, false))
        return;
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    for (const CRegisteredFtpServer& saved : servers) {
        if (saved.Address == typed.Address && saved.Type == typed.Type && saved.UserName == typed.UserName) {
            UI.Password->setText(ToQString(saved.Password));
            return;
        }
    }
    // A password goes only with the user it was typed or saved for.
    UI.Password->clear();
}

void CQuickConnectDialog::OnPortChanged()
{
    if (m_Busy)
        return;
    UI.Password->clear();
    OnUserNameChanged();
}

void CQuickConnectDialog::OnHostSetFocus()
{
    if (!m_AutoComplete)
        m_AutoComplete = new CCustomAutoComplete(UI.Host);
    m_AutoComplete->Reset();
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    QStringList suggestions;
    for (const CRegisteredFtpServer& saved : servers) {
        if (saved.Type == Ftp::PlainFtpText())
            suggestions << ToQString(saved.Address);
        suggestions << ToQString(BuildServerUrl(saved));
    }
    m_AutoComplete->Append(suggestions);
}

void CQuickConnectDialog::ConnectToUrl(const plib::TString& url)
{
    SetHostText(url);
    UI.Password->clear();
    OnHostChanged();   // empties the user name too
    OnOK();
    // A URL that was not opened stays in the field, never its password: what an opened one leaves
    // there holds none.
    const plib::TString shown = FromQString(UI.Host->text());
    const plib::TString hidden = HidePasswordsInArgument(shown);
    if (hidden != shown)
        SetHostText(hidden);
}

void CQuickConnectDialog::StartConnectThread(const CRegisteredFtpServer& server)
{
    QPointer<QWidget> focus = QApplication::focusWidget();
    auto thread = std::make_shared<CConnectToServerThread>(*this);
    if (focus)
        focus->setFocus();
    thread->m_Server = server;
    thread->m_ConnectCallback = ConnectCallback;
    m_ConnectThreads.push_back(thread);
    thread->Start();
    thread->GetProgressDialog()->show();
}

void CQuickConnectDialog::PruneConnectThreads()
{
    for (std::size_t i = 0; i + 1 < m_ConnectThreads.size(); ++i) {
        const std::shared_ptr<CConnectToServerThread>& thread = m_ConnectThreads[i];
        if (thread && !thread->GetProgressDialog()->HasEnded())
            thread->GetProgressDialog()->OnCancel();
    }
    // A thread that has ended goes with its progress dialog, so only once that dialog is off the
    // screen: a failure stays until the user closes it (or a newer attempt does, above), also when
    // the attempt failed before this ran.
    for (std::shared_ptr<CConnectToServerThread>& thread : m_ConnectThreads) {
        if (thread && thread->IsFinished(0)
            && (thread->GetProgressDialog()->HasEnded() || !thread->GetProgressDialog()->IsWindowShown()))
            thread.reset();
    }
    std::erase(m_ConnectThreads, nullptr);
}
