// corvane-test: sanitize
// The registry store: paths and roots, string values, key deletion and the shared store file.
#include "base/registry.h"

#include "base/data_folder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

using plib::TString;
namespace Registry = plib::Registry;

namespace {

// Each test works on a store file of its own.
class RegistryStore : public ::testing::Test {
protected:
    // Each test gets a store file of its own, and TearDown sets an empty name so no test's values
    // reach the next one. Setting the empty name and then the path again, as some tests do, makes
    // the next calls read the file as it is on disk.
    void SetUp() override { Registry::SetStoreFile(TString(m_Store.c_str())); }
    void TearDown() override { Registry::SetStoreFile(TString()); }

    // Reads a value in two calls: the first passes a null buffer and learns the size, the second
    // fills a vector of exactly that size. found is true only if both calls succeed. A missing
    // value leaves the vector empty with found false. For example, a 3-byte value gives size 3 and
    // then a 3-byte vector.
    std::vector<char> Query(const TString& path, const TString& name, bool* found = nullptr)
    {
        DWORD size = 0;
        std::vector<char> data;
        bool ok = Registry::QueryValue(name, path, nullptr, nullptr, &size);
        if (ok) {
            data.resize(size);
            ok = Registry::QueryValue(name, path, nullptr, data.data(), &size);
        }
        if (found) *found = ok;
        return data;
    }

    // m_Dir must be declared before m_Store, because members are initialised in declaration order
    // and m_Store's initialiser reads m_Dir.Path().
    testsupport::CTempDir m_Dir{"corvane-registry"};
    std::string m_Store = (m_Dir.Path() / "Registry.reg").string();
};

// Root names are matched case-sensitively, in either the short or the long form. An unknown or
// miscased root gives HKEY::Null but still yields the text after the first backslash as the
// sub-key. A path without any backslash is all sub-key.
TEST(RegistryPath, SplitsRootAndSubKey)
{
    struct Case {
        const wchar_t* path;
        HKEY root;
        const wchar_t* subKey;
    } cases[] = {
        {L"HKCU\\Software\\X", HKEY_CURRENT_USER, L"Software\\X"},
        {L"HKEY_CURRENT_USER\\Software", HKEY_CURRENT_USER, L"Software"},
        {L"HKLM\\Software", HKEY_LOCAL_MACHINE, L"Software"},
        {L"HKEY_LOCAL_MACHINE\\A\\B", HKEY_LOCAL_MACHINE, L"A\\B"},
        {L"HKCR\\Directory", HKEY_CLASSES_ROOT, L"Directory"},
        {L"HKEY_CLASSES_ROOT\\CLSID", HKEY_CLASSES_ROOT, L"CLSID"},
        {L"HKCU\\", HKEY_CURRENT_USER, L""},
        {L"hkcu\\Software\\X", HKEY::Null, L"Software\\X"},          // roots are case-sensitive
        {L"HKU\\.DEFAULT\\Software", HKEY::Null, L".DEFAULT\\Software"},
        {L"HKCU", HKEY::Null, L"HKCU"},                               // no '\': all sub-key
        {L"", HKEY::Null, L""},
    };
    for (const Case& c : cases) {
        // Tags each failing expectation with the case's path, so a failure names the case that
        // caused it.
        SCOPED_TRACE(TString(c.path).ToUtf8());
        EXPECT_EQ(Registry::GetRootKey(c.path), c.root);
        EXPECT_EQ(Registry::GetSubKeyPath(c.path), TString(c.subKey));
    }
}

// Value names and key names match regardless of case, and a closing backslash is ignored. An empty
// name inside a path, a different root, or a non-string value all fall back to the caller's
// default.
TEST_F(RegistryStore, StringValuesReadBackOrGiveTheDefault)
{
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\Corvane", L"SelectedSkin", L"Office 2007"));
    ASSERT_TRUE(Registry::SetString(L"HKEY_CURRENT_USER\\Software\\Corvane", L"", L"default value"));

    // A REG_DWORD value can only come from outside: write it into the file as another program would.
    const std::string store = testsupport::ReadWholeFile(m_Store);
    // Appends a section in the file's typed hex form after what SetString wrote. The checks after
    // the loop read it back as REG_DWORD with four bytes.
    ASSERT_TRUE(testsupport::WriteWholeFile(
        m_Store, store + "[HKEY_CURRENT_USER\\Software\\Numbers]\n\"Count\"=hex(4):2a,00,00,00\n"));

    struct Case {
        const wchar_t* path;
        const wchar_t* name;
        const char* expected;
    } cases[] = {
        {L"HKCU\\Software\\Corvane", L"SelectedSkin", "Office 2007"},
        {L"HKCU\\SOFTWARE\\corvane", L"SELECTEDSKIN", "Office 2007"},    // names without case
        {L"HKCU\\Software\\Corvane\\", L"SelectedSkin", "Office 2007"},  // a closing '\'
        {L"HKCU\\Software\\Corvane", L"", "default value"},
        {L"HKCU\\Software\\Corvane", L"Missing", "none"},
        {L"HKCU\\Software\\Missing", L"SelectedSkin", "none"},
        {L"hkcu\\Software\\Corvane", L"SelectedSkin", "none"},          // no root
        {L"HKU\\Software\\Corvane", L"SelectedSkin", "none"},
        {L"HKLM\\Software\\Corvane", L"SelectedSkin", "none"},          // roots are kept apart
        {L"HKCR\\Software\\Corvane", L"SelectedSkin", "none"},
        {L"HKCU\\Software\\Numbers", L"Count", "none"},                 // not a string value
        {L"HKCU\\Software\\\\Corvane", L"SelectedSkin", "none"},        // an empty name inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TString(c.path).ToUtf8() + " / " + TString(c.name).ToUtf8());
        EXPECT_EQ(Registry::GetString(c.path, c.name, "none"), TString(c.expected));
    }
    // QueryValue finds the numeric value and reports its type and size. So the "none" that
    // GetString gave for it comes from the type, not from a missing value.
    DWORD type = 0, size = 0;
    EXPECT_TRUE(Registry::QueryValue(L"Count", L"HKCU\\Software\\Numbers", &type, nullptr, &size));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
}

// Different casings resolve to one key and one value. The file keeps the spelling that was written
// first, and it lists sub-keys in name order regardless of case.
TEST_F(RegistryStore, KeysMatchWithoutCaseAndKeepTheirSpelling)
{
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\X", L"A", L"1"));
    // Names the same key and the same value as the line above, so it overwrites "1" with "2"
    // without adding a second key or a second value name.
    ASSERT_TRUE(Registry::SetString(L"HKCU\\SOFTWARE\\x", L"a", L"2"));
    EXPECT_TRUE(Registry::KeyExists(L"HKCU\\software\\X"));
    EXPECT_TRUE(Registry::KeyExists(L"HKEY_CURRENT_USER\\Software"));
    // A root with an empty sub-key counts as an existing key here.
    EXPECT_TRUE(Registry::KeyExists(L"HKCU\\"));
    EXPECT_FALSE(Registry::KeyExists(L"hkcu\\Software\\X"));
    EXPECT_FALSE(Registry::KeyExists(L"HKLM\\Software\\X"));
    EXPECT_FALSE(Registry::KeyExists(L"HKCU\\Software\\Y"));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\X", L"A", ""), TString(L"2"));

    // Empty-named, empty values create keys "b" and "A", so the order of sections in the file can
    // be checked.
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\b", L"", L""));
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\A", L"", L""));
    const std::string file = testsupport::ReadWholeFile(m_Store);
    EXPECT_NE(file.find("[HKEY_CURRENT_USER\\Software\\X]"), std::string::npos) << file;
    // Checks the sort order: "A" comes before "b", which comes before "X". A byte-wise order would
    // put "X" ahead of "b", so these positions show the comparison ignores case.
    EXPECT_LT(file.find("Software\\A]"), file.find("Software\\b]")) << "sub-keys in name order\n" << file;
    EXPECT_LT(file.find("Software\\b]"), file.find("Software\\X]")) << "without case\n" << file;
    // No "SOFTWARE" anywhere in the file shows that the second spelling never reached it.
    EXPECT_EQ(file.find("SOFTWARE"), std::string::npos) << file;
    EXPECT_EQ(file.find("\"a\""), std::string::npos) << "one value, under its first name\n" << file;
}

TEST_F(RegistryStore, LongValuesReadOnlyThroughQueryValue)
{
    const TString longText(std::wstring(5000, L'x'));
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\Long", L"Text", longText));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Long", L"Text", "default"), TString(L"default"));

    // The size counts the terminator: 5000 characters plus one, times the width of wchar_t.
    const DWORD needed = 5001 * sizeof(wchar_t);
    DWORD size = 0, type = 0;
    ASSERT_TRUE(Registry::QueryValue(L"Text", L"HKCU\\Software\\Long", &type, nullptr, &size));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(type, REG_SZ);

    std::vector<wchar_t> buffer(5001);
    // A 100-byte buffer is too small. The call fails but writes the size it needs back into size,
    // so the caller can allocate and try again.
    size = 100;
    EXPECT_FALSE(Registry::QueryValue(L"Text", L"HKCU\\Software\\Long", nullptr, buffer.data(), &size));
    EXPECT_EQ(size, needed) << "a short buffer learns the size it needs";

    size = needed;
    ASSERT_TRUE(Registry::QueryValue(L"Text", L"HKCU\\Software\\Long", nullptr, buffer.data(), &size));
    EXPECT_EQ(TString(buffer), longText);

    // The longest text that GetString still reads: 4095 characters and the terminator.
    const TString fits(std::wstring(4095, L'y'));
    // Together with the 5000-character case, this places GetString's limit between 4096 and 5001
    // characters, counting the terminator.
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\Long", L"Fits", fits));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Long", L"Fits", "default"), fits);
}

// DeleteKey matches the key regardless of case. It refuses a key that still has sub-keys and
// removes a key's values with it. It fails when the key is missing or when the path names a root.
TEST_F(RegistryStore, DeleteKeyTakesOnlyAKeyWithoutSubKeys)
{
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\P\\Child", L"v", L"1"));
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\P", L"v", L"1"));

    EXPECT_FALSE(Registry::DeleteKey(L"HKCU\\Software\\P"));
    EXPECT_TRUE(Registry::KeyExists(L"HKCU\\Software\\P"));
    EXPECT_TRUE(Registry::DeleteKey(L"HKCU\\Software\\P\\CHILD"));
    EXPECT_FALSE(Registry::KeyExists(L"HKCU\\Software\\P\\Child"));
    EXPECT_TRUE(Registry::DeleteKey(L"HKCU\\Software\\P"));   // its values go with it
    EXPECT_FALSE(Registry::KeyExists(L"HKCU\\Software\\P"));
    EXPECT_FALSE(Registry::DeleteKey(L"HKCU\\Software\\P"));  // already gone
    // A root path has no sub-key to delete, so the call fails and everything under the root stays.
    EXPECT_FALSE(Registry::DeleteKey(L"HKCU\\"));
    EXPECT_TRUE(Registry::KeyExists(L"HKCU\\Software"));

    // An empty key is a key of its own: it exists, persists and holds no value.
    EXPECT_TRUE(Registry::CreateKey(L"HKCU\\Software\\Empty\\Programmable"));
    // The second CreateKey, in other case, succeeds on the existing key and adds no new spelling.
    // The search for "programmable" below confirms this.
    EXPECT_TRUE(Registry::CreateKey(L"HKCU\\SOFTWARE\\empty\\programmable"));
    // HKU is not a recognised root, so nothing is created.
    EXPECT_FALSE(Registry::CreateKey(L"HKU\\Software\\Empty"));
    Registry::SetStoreFile(TString());
    Registry::SetStoreFile(TString(m_Store.c_str()));
    EXPECT_TRUE(Registry::KeyExists(L"HKCU\\Software\\Empty\\Programmable"));
    DWORD size = 0;
    // The empty name asks for the key's default value, and an empty key has none.
    EXPECT_FALSE(Registry::QueryValue(L"", L"HKCU\\Software\\Empty\\Programmable", nullptr, nullptr, &size));
    EXPECT_EQ(testsupport::ReadWholeFile(m_Store).find("programmable"), std::string::npos);
}

// Deletes the whole tree under the path, matched regardless of case. A sibling key and the same
// path under another root stay.
TEST_F(RegistryStore, RecursiveDeleteRemovesTheWholeTree)
{
    const wchar_t* keys[] = {
        L"HKCU\\Software\\Tree\\A\\B\\C", L"HKCU\\Software\\Tree\\A\\B2", L"HKCU\\Software\\Tree\\A2",
        L"HKCU\\Software\\Tree", L"HKCU\\Software\\Sibling", L"HKLM\\Software\\Tree\\A",
    };
    // Each key gets a value named "v" whose text is the key's own path, so every key in the tree
    // exists before the delete.
    for (const wchar_t* key : keys)
        ASSERT_TRUE(Registry::SetString(key, L"v", key));

    EXPECT_TRUE(Registry::DeleteKeyRecursively(L"HKEY_CURRENT_USER\\SOFTWARE\\tree"));
    for (const wchar_t* key : {L"HKCU\\Software\\Tree", L"HKCU\\Software\\Tree\\A", L"HKCU\\Software\\Tree\\A\\B\\C"})
        EXPECT_FALSE(Registry::KeyExists(key)) << TString(key).ToUtf8();
    EXPECT_TRUE(Registry::KeyExists(L"HKCU\\Software\\Sibling"));
    EXPECT_TRUE(Registry::KeyExists(L"HKLM\\Software\\Tree\\A")) << "another root";

    // A missing key, even one whose parents are missing as well, counts as deleted and returns
    // true.
    EXPECT_TRUE(Registry::DeleteKeyRecursively(L"HKCU\\Software\\Tree")) << "a missing key counts as deleted";
    EXPECT_TRUE(Registry::DeleteKeyRecursively(L"HKCU\\Software\\NeverThere\\Deeper"));
    // HKU is not a recognised root, so the call fails. The HKCU sibling of the same name is
    // untouched.
    EXPECT_FALSE(Registry::DeleteKeyRecursively(L"HKU\\Software\\Sibling"));
    EXPECT_TRUE(Registry::KeyExists(L"HKCU\\Software\\Sibling"));
}

TEST_F(RegistryStore, RecursiveDeleteOfARootIsRefusedWithTheAssertion)
{
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\Kept", L"v", L"1"));
    // Both spellings, the second with a doubled backslash, leave an empty sub-key. Each trips the
    // same assertion, which is logged at level 5.
    for (const wchar_t* path : {L"HKCU\\", L"HKEY_CURRENT_USER\\\\"}) {
        testsupport::CLogCapture log;
        EXPECT_FALSE(Registry::DeleteKeyRecursively(path));
        EXPECT_TRUE(log.Contains("plib::Registry::DeleteKeyRecursively _tcslen(Key) != 0", 5)) << log.Dump();
    }
    EXPECT_TRUE(Registry::KeyExists(L"HKCU\\Software\\Kept"));
}

// Values of any length and content are written and then read back byte for byte from a fresh
// parse. This includes names and key names that hold characters the file's text uses, such as
// quotes, brackets, backslash, percent and braces. The store file is left readable and writable by
// its owner only.
TEST_F(RegistryStore, AnyValueBytesAndNamesSurviveTheFile)
{
    struct Case {
        std::wstring name;
        std::vector<char> data;
    };
    // Builds the bytes of a wide string, including its terminator, the way a string value is
    // stored. The size is (length + 1) times the width of wchar_t.
    auto text = [](const std::wstring& s) {
        std::vector<char> bytes(reinterpret_cast<const char*>(s.c_str()),
                                reinterpret_cast<const char*>(s.c_str() + s.size() + 1));
        return bytes;
    };
    // odd holds a zero right after 'a', plus line breaks and the file's own punctuation. Because
    // of that zero, GetString stops early and returns just "a".
    const std::wstring odd{L'a', 0, L'%', L'{', L'"', L'\n', L'\r', L'[', L']', L'\\', wchar_t(0xDC85), wchar_t(0x1F600),
                           wchar_t(0xD801), wchar_t(0x7F), L'\u00e9'};
    // The last three data cases have no terminator, an odd size, or no bytes at all. They pass
    // only if the store keeps raw lengths rather than strings.
    const Case cases[] = {
        {L"plain", text(L"Visual Studio 2005")},
        {L"odd characters", text(odd)},
        {L"empty text", text(L"")},
        {L"no terminator", std::vector<char>{'a', 0, 0, 0, 'b', 0, 0, 0}},
        {L"odd size", std::vector<char>{1, 2, 3}},
        {L"nothing", std::vector<char>()},
        {std::wstring(L"name \"with\" %7b [brackets] \\ and ") + wchar_t(0xDCFF), text(L"v")},
    };
    const TString key = TString(L"HKCU\\Software\\Odd [key] %{20} \"q\" ") + TString(std::wstring(1, wchar_t(0xDC80)));
    for (const Case& c : cases)
        ASSERT_TRUE(Registry::SetValue(c.name, key, c.data.data(), static_cast<DWORD>(c.data.size())));

    // Read through a fresh parse of the file, not what this process wrote.
    Registry::SetStoreFile(TString());
    Registry::SetStoreFile(TString(m_Store.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(TString(c.name).ToUtf8());
        bool found = false;
        // Compares the whole byte vector, so a lost or extra byte anywhere fails the case.
        EXPECT_EQ(Query(key, c.name, &found), c.data);
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(Registry::GetString(key, L"odd characters", ""), TString(L"a"));

    struct stat info {};
    ASSERT_EQ(::stat(m_Store.c_str(), &info), 0);
    // Only the permission bits are compared: mode 0600, owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Lines that parse are kept and lines that fail are skipped. B has a bad escape, C sits under an
// unknown root, and D has a short hex value. E, which follows them, still reads, and the repeated
// header adds to the same key.
TEST_F(RegistryStore, AMalformedFileKeepsWhatParsesAndACopy)
{
    ASSERT_TRUE(testsupport::WriteWholeFile(m_Store,
                                            "[HKEY_CURRENT_USER\\Software\\Good]\n"
                                            "\"A\"=\"1\"\n"
                                            "\"B\"=\"%{zz}\"\n"
                                            "[HKEY_NOWHERE\\X]\n"
                                            "\"C\"=\"3\"\n"
                                            "[HKEY_CURRENT_USER\\Software\\Good]\n"
                                            "\"D\"=hex(1):4\n"
                                            "\"E\"=\"5\"\n"));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"A", ""), TString(L"1"));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"B", "x"), TString(L"x"));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"C", "x"), TString(L"x"));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"D", "x"), TString(L"x"));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"E", ""), TString(L"5"));

    // The first change keeps a ".broken" copy that holds the unparsed section and logs "could not
    // be read" at level 4. It then saves what parsed together with the new value.
    testsupport::CLogCapture log;
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\Good", L"F", L"6"));
    EXPECT_NE(testsupport::ReadWholeFile(m_Store + ".broken").find("HKEY_NOWHERE"), std::string::npos);
    EXPECT_TRUE(log.Contains("could not be read", 4)) << log.Dump();
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"E", ""), TString(L"5"));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"F", ""), TString(L"6"));
}

// A FIFO in place of the store is never opened: reads give the defaults at once, and the first
// change says so (logged), keeps no copy (there are no bytes to keep) and puts a regular store in
// its place.
TEST_F(RegistryStore, AFifoInPlaceOfTheStoreIsNotOpened)
{
    ASSERT_EQ(::mkfifo(m_Store.c_str(), 0600), 0);
    // Opening a FIFO for reading would block until some writer appeared. Instead the default comes
    // back at once.
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"A", "x"), TString(L"x"));
    testsupport::CLogCapture log;
    ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\Good", L"A", L"1"));
    EXPECT_TRUE(log.Contains("it is not a regular file); it holds no bytes, so no copy is made", 4)) << log.Dump();
    EXPECT_FALSE(std::filesystem::exists(m_Store + ".broken"));
    EXPECT_TRUE(std::filesystem::is_regular_file(m_Store));
    EXPECT_EQ(Registry::GetString(L"HKCU\\Software\\Good", L"A", "x"), TString(L"1"));
}

// The copy of a damaged store is kept only where there are bytes to keep, and never over the copy of
// an earlier damage: a folder at the store's name leaves "Registry.reg.broken" as it was (the change
// fails, said once however often it is tried), and a second damage goes beside the first.
TEST_F(RegistryStore, ACopyOfADamagedStoreNeverReplacesTheCopyOfAnEarlierDamage)
{
    const std::string broken = m_Store + ".broken";
    const std::string earlier = "[HKEY_NOWHERE\\Earlier]\n";
    struct SCase {
        const char* what;
        std::function<void()> damage;
        bool saved;
        const char* secondCopy;   // what "Registry.reg.broken-2" holds afterwards; null: nothing there
    } const cases[] = {
        {"a folder at the store's name", [this] { std::filesystem::create_directories(m_Store + "/x"); }, false, nullptr},
        {"a second damage", [this] { testsupport::WriteWholeFile(m_Store, "[HKEY_NOWHERE\\Later]\n"); }, true,
         "[HKEY_NOWHERE\\Later]\n"},
        {"the same damage again", [this, earlier] { testsupport::WriteWholeFile(m_Store, earlier); }, true, nullptr},
    };
    // Each case starts from the same state: no store, no "-2" copy, and ".broken" holding an
    // earlier damage. It then applies its own damage and tries three changes.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_Store);
        std::filesystem::remove(m_Store + ".broken-2");
        ASSERT_TRUE(testsupport::WriteWholeFile(broken, earlier));
        c.damage();
        testsupport::CLogCapture log;
        // Three attempts check two things: every attempt returns the case's saved flag, and a
        // failure is logged only once across them.
        for (int attempt = 0; attempt < 3; ++attempt)
            EXPECT_EQ(Registry::SetString(L"HKCU\\Software\\Good", L"N" + TString::FromInt64(attempt), L"1"), c.saved);
        // The copy of the earlier damage is never overwritten, in any case.
        EXPECT_EQ(testsupport::ReadWholeFile(broken), earlier);
        // A damage identical to the existing copy makes no "-2" file. A different damage is copied
        // to "-2".
        EXPECT_EQ(std::filesystem::exists(m_Store + ".broken-2"), c.secondCopy != nullptr);
        if (c.secondCopy) {
            EXPECT_EQ(testsupport::ReadWholeFile(m_Store + ".broken-2"), c.secondCopy);
        }
        if (!c.saved) {
            EXPECT_FALSE(log.Contains("a copy is kept")) << log.Dump();
            // The failure to save onto a folder is logged with its error text exactly once over
            // the three attempts.
            EXPECT_EQ(log.Count("could not be saved ([21] Is a directory); the change is lost"), 1) << log.Dump();
        }
    }
}

// A link at the store's lock file is never followed: the changes go on without the lock, and the log
// says why once, in words, however many changes a run makes.
TEST_F(RegistryStore, ALinkAtTheLockIsSaidOnceInWords)
{
    const std::string target = (m_Dir.Path() / "elsewhere").string();
    ASSERT_TRUE(testsupport::WriteWholeFile(target, "not the store's"));
    std::filesystem::create_symlink(target, m_Store + ".lock");
    testsupport::CLogCapture log;
    // 45 changes, so that a message repeated on each change would show up in the count.
    for (int change = 0; change < 45; ++change)
        ASSERT_TRUE(Registry::SetString(L"HKCU\\Software\\Good", L"V" + TString::FromInt64(change), L"1"));
    EXPECT_EQ(log.Count("Registry.reg.lock cannot be opened (a link stands there)"), 1) << log.Dump();
    // The file behind the link is unchanged, so the link was not followed for writing.
    EXPECT_EQ(testsupport::ReadWholeFile(target), "not the store's");
}

// Two forked children each write their own 100 names into one key of the shared file. If their
// rewrites of the file overlapped without exclusion, one child could drop the other's values. The
// count of 200 checks that nothing was lost.
TEST_F(RegistryStore, ProcessesWritingAtOnceLoseNothing)
{
    constexpr int kWriters = 2, kValues = 100;
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = true;
            for (int i = 0; i < kValues; ++i) {
                const TString name = TString(L"w") + TString::FromInt64(writer) + TString(L"-") + TString::FromInt64(i);
                // SetString is called before "&& ok", so every value is still attempted after an
                // earlier failure.
                ok = Registry::SetString(L"HKCU\\Software\\Shared", name, name) && ok;
            }
            // _exit skips the test framework's teardown, static destructors and atexit handlers in
            // the child. Only the exit status reports to the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int found = 0;
    for (int writer = 0; writer < kWriters; ++writer)
        for (int i = 0; i < kValues; ++i) {
            const TString name = TString(L"w") + TString::FromInt64(writer) + TString(L"-") + TString::FromInt64(i);
            found += Registry::GetString(L"HKCU\\Software\\Shared", name, "") == name ? 1 : 0;
        }
    EXPECT_EQ(found, kWriters * kValues);
}

TEST(RegistryStoreFile, LivesInTheProgramsDataFolder)
{
    testsupport::CTempDir dir("corvane-registry");
    // The variable's value is copied into a string, because setenv may invalidate the pointer that
    // getenv returned. It is restored at the end so later tests see the original environment.
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = oldConfig ? oldConfig : "";
    setenv("XDG_CONFIG_HOME", (dir.Path() / "config").c_str(), 1);
    const TString oldName = plib::GetDataFolderProgramName();
    // GetDataFolderProgramName returns an assignable reference. The name set here determines the
    // folder path expected below, and the old name is put back at the end.
    plib::GetDataFolderProgramName() = L"CorvaneClient";

    const std::string expected = (dir.Path() / "config/Corvane/Client/Registry.reg").string();
    EXPECT_EQ(Registry::GetStoreFile(), TString(expected.c_str()));
    // A different program name resolves to the same file.
    EXPECT_EQ(Registry::GetDefaultStoreFile(L"Skylift"), TString(expected.c_str())) << "the updater shares it";
    EXPECT_TRUE(Registry::SetString(L"HKCU\\Software\\Corvane", L"SelectedSkin", L"Office 2003"));
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    // The store is created with mode 0600 and its folder with 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.Path() / "config/Corvane/Client").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    plib::GetDataFolderProgramName() = oldName;
    if (oldConfig)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

} // namespace
