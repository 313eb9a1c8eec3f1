// corvane-test: sanitize
// The scheme table, the description look-up, the handler registration in the registry store, its
// removal key by key, and the install and uninstall work.
#include "url_handlers/default_handler.h"
#include "url_handlers/desktop_associations.h"
#include "url_handlers/url_schemes.h"
#include "support/tstring_printer.h"
#include "url_handler_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using plib::TString;
namespace Registry = plib::Registry;

namespace {

// Prefix of the per-user class keys: a scheme's own class sits right below it (kClasses + "FTP"),
// while the handler's classes carry the "Corvane.Client." prefix, which is the value
// UrlAssociations names.
const TString kClasses = L"HKEY_CURRENT_USER\\SOFTWARE\\Classes\\";
const TString kCapabilities = L"HKEY_CURRENT_USER\\SOFTWARE\\CorvaneClient\\Capabilities";

TString ProgIdKey(const TString& scheme)
{
    // For "FTP" this gives ...\Classes\Corvane.Client.FTP; the scheme name keeps its case, so
    // "FTPSx" and "FTPSi" get separate keys.
    return kClasses + L"Corvane.Client." + scheme;
}

// The keys of one scheme's handler class, deepest first.
std::vector<TString> HandlerClassKeys(const TString& scheme)
{
    const TString key = ProgIdKey(scheme);
    // Each child comes before its parent, so a removal walking this list meets a parent only after
    // its children have been handled.
    return {key + L"\\shell\\open\\command", key + L"\\shell\\open", key + L"\\shell", key + L"\\DefaultIcon", key};
}

// Each test gets a fresh desktop session, so the registry store and the data folder live in its
// temporary home.
class UrlSchemeStore : public ::testing::Test {
protected:
    urltest::CDesktopSession m_Session;
};

TEST(UrlSchemeTable, WalksTheFourSchemesInOrder)
{
    // The callback captures nothing, so the rows go into a static; clearing it first means a
    // repeated run starts empty.
    static std::vector<std::pair<TString, TString>> rows;
    rows.clear();
    ForEachUrlScheme([](const TString& scheme, const TString& description) { rows.emplace_back(scheme, description); });
    const std::vector<std::pair<TString, TString>> expected = {
        {L"FTP", L"File Transfer Protocol"},
        {L"SFTP", L"Secure File Transfer Protocol"},
        {L"FTPSx", L"FTP over TLS, with explicit authentication"},
        {L"FTPSi", L"FTP over TLS, with implicit authentication"},
    };
    EXPECT_EQ(rows, expected);

    std::vector<TString> names;
    // This walk takes a capturing lambda, and its names must follow the same order as the table
    // above.
    ForEachDefaultSchemeName([&names](const TString& scheme) { names.push_back(scheme); });
    EXPECT_EQ(names, (std::vector<TString> {L"FTP", L"SFTP", L"FTPSx", L"FTPSi"}));
}

TEST(UrlSchemeTable, DescriptionLookUpComparesWholeNamesWithCase)
{
    struct Case {
        const wchar_t* wanted;
        const wchar_t* before;
        const wchar_t* after;
    } cases[] = {
        {L"SFTP", L"", L"Secure File Transfer Protocol"},
        {L"FTP", L"", L"File Transfer Protocol"},  // not "FTPSx" or "FTPSi"
        {L"FTPSi", L"old text", L"FTP over TLS, with implicit authentication"},
        {L"sftp", L"", L""},
        {L"Ftp", L"", L""},
        {L"Ftp", L"kept", L"kept"},
        {L"", L"kept", L"kept"},
    };
    // Only an exact, case-sensitive match writes the destination: "FTP" must not match "FTPSx" by
    // prefix, and "Ftp" or "" leave the earlier text, so "kept" stays "kept".
    for (const Case& c : cases) {
        SCOPED_TRACE(TString(c.wanted).ToUtf8());
        TString destination = c.before;
        int calls = 0;
        const UrlSchemeCallback bound = BindSchemeCallback(c.wanted, &destination);
        ForEachUrlSchemeFn([&](const TString& scheme, const TString& description) {
            ++calls;
            bound(scheme, description);
        });
        // Counting the calls shows that the walk visits all four rows, even after the match.
        EXPECT_EQ(calls, 4);  // no early stop
        EXPECT_EQ(destination, TString(c.after));
    }
}

TEST_F(UrlSchemeStore, RegistrationWritesTheHandlerClassTheCapabilitiesAndTheDesktopEntry)
{
    RegisterUrlSchemeHandler(L"FTP", L"File Transfer Protocol");

    // The command value quotes this path and "%1" ("\"path\" \"%1\""), and the icon value appends
    // ", 0".
    const TString program = GetModulePath();
    struct Value {
        TString key;
        const wchar_t* name;
        TString data;
    } values[] = {
        {ProgIdKey(L"FTP") + L"\\shell\\open\\command", L"", L"\"" + program + L"\" \"%1\""},
        {ProgIdKey(L"FTP") + L"\\shell\\open", L"", L""},
        {ProgIdKey(L"FTP") + L"\\shell", L"", L""},
        {ProgIdKey(L"FTP") + L"\\DefaultIcon", L"", program + L", 0"},
        {ProgIdKey(L"FTP"), L"", L"File Transfer Protocol"},
        {kCapabilities + L"\\UrlAssociations", L"FTP", L"Corvane.Client.FTP"},
        {kCapabilities, L"ApplicationDescription",
         L"Corvane Client is the application to work with FTP, FTP over TLS and SFTP protocols"},
        {kCapabilities, L"ApplicationName", L"Corvane Client"},
    };
    for (const Value& v : values) {
        SCOPED_TRACE((v.key + L" " + v.name).ToUtf8());
        // The "<missing>" default tells an absent value apart from an empty one; the shell and
        // shell\open rows expect an empty default value, which must still be present.
        EXPECT_EQ(Registry::GetString(v.key, v.name, L"<missing>"), v.data);
    }
    EXPECT_TRUE(PathExists(GetHandlerDesktopFilePath()));
}

TEST(UrlSchemeRegistration, VisitorSeesEveryKeyOfTheRegistrationInOrder)
{
    std::vector<TString> visited;
    IsUrlSchemeHandlerRegistered(L"SFTP", [&visited](const TString& key) {
        visited.push_back(key);
        return false;
    });
    std::vector<TString> expected = HandlerClassKeys(L"SFTP");
    // The Capabilities key is expected twice, once for each of the two values the registration
    // test reads there (ApplicationDescription and ApplicationName).
    expected.push_back(kCapabilities + L"\\UrlAssociations");
    expected.push_back(kCapabilities);
    expected.push_back(kCapabilities);
    EXPECT_EQ(visited, expected);
}

TEST_F(UrlSchemeStore, RemovalDeletesOnlyKeysWithoutSubKeys)
{
    // RegisterUrlSchemeHandler is passed straight to the walk, so it registers all four schemes
    // with their table descriptions.
    const auto registerAll = [] { ForEachUrlScheme(RegisterUrlSchemeHandler); };
    struct Case {
        const char* name;
        std::function<void()> setUp;
        const wchar_t* scheme;
        std::vector<TString> gone;
        std::vector<TString> kept;
    } cases[] = {
        {"all four registered, removal for FTP", registerAll, L"FTP",
         {HandlerClassKeys(L"FTP")[0], HandlerClassKeys(L"FTP")[2], HandlerClassKeys(L"FTP")[3], ProgIdKey(L"FTP"),
          kCapabilities + L"\\UrlAssociations", kCapabilities},
         {ProgIdKey(L"SFTP") + L"\\shell\\open\\command", ProgIdKey(L"SFTP"), ProgIdKey(L"FTPSx"), ProgIdKey(L"FTPSi"),
          L"HKEY_CURRENT_USER\\SOFTWARE\\CorvaneClient"}},
        {"a foreign sub-key below the command key",
         [&] {
             registerAll();
             // This foreign key makes the command key a parent, so the command key and every
             // ancestor up to the handler class must survive. The sibling leaf DefaultIcon is
             // still deleted.
             Registry::SetString(ProgIdKey(L"FTP") + L"\\shell\\open\\command\\Foreign", L"", L"theirs");
         },
         L"FTP", {ProgIdKey(L"FTP") + L"\\DefaultIcon"},
         {ProgIdKey(L"FTP") + L"\\shell\\open\\command\\Foreign", ProgIdKey(L"FTP") + L"\\shell\\open\\command",
          ProgIdKey(L"FTP") + L"\\shell\\open", ProgIdKey(L"FTP") + L"\\shell", ProgIdKey(L"FTP")}},
        {"nothing registered", [] {}, L"FTPSi", HandlerClassKeys(L"FTPSi"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing SOFTWARE, which holds Classes too, gives every case an empty store before its
        // set-up.
        Registry::DeleteKeyRecursively(L"HKEY_CURRENT_USER\\SOFTWARE");
        c.setUp();
        // In the first case UrlAssociations and Capabilities go even though SFTP is still
        // registered, because values do not protect a key; only sub-keys do, so CorvaneClient
        // stays. With nothing registered, the removal must simply leave the keys absent.
        RemoveUrlSchemeHandlerKeys(c.scheme, L"ignored");
        for (const TString& key : c.gone)
            EXPECT_FALSE(Registry::KeyExists(key)) << key.ToUtf8();
        for (const TString& key : c.kept)
            EXPECT_TRUE(Registry::KeyExists(key)) << key.ToUtf8();
    }
}

TEST_F(UrlSchemeStore, InstallRegistersAndUninstallRemovesWhatInstallWrote)
{
    // A scheme class that another program made keeps its values.
    Registry::SetString(kClasses + L"SFTP", L"", L"URL:their sftp");

    // For each scheme this writes a scheme class ("URL:<scheme> protocol", FriendlyTypeName, an
    // empty "URL Protocol"), but an existing class keeps its values: SFTP keeps its text and gets
    // no FriendlyTypeName.
    RegisterApplicationCapabilities();

    struct Value {
        TString key;
        const wchar_t* name;
        TString data;
    } classes[] = {
        {kClasses + L"FTP", L"", L"URL:FTP protocol"},
        {kClasses + L"FTP", L"FriendlyTypeName", L"File Transfer Protocol"},
        {kClasses + L"FTP", L"URL Protocol", L""},
        {kClasses + L"SFTP", L"", L"URL:their sftp"},
        {kClasses + L"SFTP", L"FriendlyTypeName", L"<missing>"},
        {kClasses + L"FTPSx", L"", L"URL:FTPSx protocol"},
        {kClasses + L"FTPSi", L"FriendlyTypeName", L"FTP over TLS, with implicit authentication"},
        {ProgIdKey(L"FTPSx"), L"", L"FTP over TLS, with explicit authentication"},
        {kCapabilities + L"\\UrlAssociations", L"FTPSi", L"Corvane.Client.FTPSi"},
        {kCapabilities, L"ApplicationName", L"Corvane Client"},
        {L"HKEY_CURRENT_USER\\SOFTWARE\\RegisteredApplications", L"Corvane Client",
         L"SOFTWARE\\CorvaneClient\\Capabilities"},
    };
    for (const Value& v : classes) {
        SCOPED_TRACE((v.key + L" " + v.name).ToUtf8());
        EXPECT_EQ(Registry::GetString(v.key, v.name, L"<missing>"), v.data);
    }
    // Every default scheme also gets its handler class.
    ForEachDefaultSchemeName([](const TString& scheme) { EXPECT_TRUE(Registry::KeyExists(ProgIdKey(scheme))); });
    ASSERT_TRUE(PathExists(GetHandlerDesktopFilePath()));
    // Installing changes no default handler.
    EXPECT_FALSE(std::filesystem::exists(m_Session.UserList()));

    // Only what install wrote is expected to go: the CorvaneClient key, the handler classes and
    // the desktop entry. The scheme classes and the RegisteredApplications value are checked below
    // as kept.
    UnregisterApplication();

    EXPECT_FALSE(Registry::KeyExists(L"HKEY_CURRENT_USER\\SOFTWARE\\CorvaneClient"));
    ForEachDefaultSchemeName([](const TString& scheme) {
        EXPECT_FALSE(Registry::KeyExists(ProgIdKey(scheme))) << scheme.ToUtf8();
        EXPECT_TRUE(Registry::KeyExists(kClasses + scheme)) << scheme.ToUtf8();
    });
    EXPECT_EQ(Registry::GetString(L"HKEY_CURRENT_USER\\SOFTWARE\\RegisteredApplications", L"Corvane Client", L"<missing>"),
              TString(L"SOFTWARE\\CorvaneClient\\Capabilities"));
    EXPECT_FALSE(PathExists(GetHandlerDesktopFilePath()));
}

} // namespace
