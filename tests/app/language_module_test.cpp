// Language modules, the language file and the language start-up: in this process for the file and
// the module reader, and through a stand-in of the client's start-up (language_helper.cpp) that each
// case copies, with the modules it needs, into a folder of its own and runs with its own HOME and
// XDG folders.
#include "language/language_file.h"
#include "language/language_module.h"

#include "base/file_utils.h"

#include "support/build_folder.h"
#include "support/temp_dir.h"
#include "support/tstring_printer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path BinaryFolder()
{
    return testsupport::BuildFolder();
}

// Shipped modules sit in the build's "bin" folder and are named "CorvaneClient_" + id + ".lang":
// for "RUS" that is bin/CorvaneClient_RUS.lang, the program's base name followed by the id.
fs::path ShippedModule(const std::string& language)
{
    return BinaryFolder() / "bin" / ("CorvaneClient_" + language + ".lang");
}

// A module made by another build, kept among the test fixtures. The reader refuses it, so the
// start-up neither loads nor lists it, even though its file name fits the naming of the shipped
// modules.
fs::path OtherBuildModule()
{
    return BinaryFolder() / "tests" / "app" / "fixtures" / "CorvaneClient_UKR.lang";
}

// One run of the stand-in: its folder, its own home and XDG folders, and what it printed.
class CStartUp {
public:
    // `programName` is the file name of the copy, `modules` the module files placed beside it.
    CStartUp(const std::string& programName, const std::vector<fs::path>& modules,
             const std::string& programFolder = "bin")
        : m_Folder(m_Root.Path() / programFolder)
    {
        // The program folder need not be "bin": the extension case runs the copy from "corvane.d".
        // create_directories makes it inside this run's temporary root.
        fs::create_directories(m_Folder);
        m_Program = m_Folder / programName;
        // The copy takes `programName` as its file name. The module base name is the program path
        // plus "_", so renaming the copy is how a case changes the names of the modules that are
        // looked for.
        fs::copy_file(BinaryFolder() / "bin" / "test_app_language_helper", m_Program);
        for (const fs::path& module : modules)
            fs::copy_file(module, m_Folder / module.filename());
    }

    fs::path LanguageFile() const { return m_Root.Path() / "config" / "Corvane" / "Client" / "Language.xml"; }

    // Runs the copy with the arguments; false when it did not end with 0.
    bool Run(const std::vector<std::string>& arguments)
    {
        // The child's standard output goes into this pipe. The parent reads it to the end and then
        // splits it into name=value pairs.
        int out[2];
        if (::pipe(out) != 0)
            return false;
        // In the child, stdout becomes the pipe's write end. Both original ends are then closed,
        // so the only writer left is the child's descriptor 1.
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            const std::string root = m_Root.Path().string();
            ::setenv("HOME", (root + "/home").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
            // execv wants non-const char pointers, hence the const_cast. `program` and `arguments`
            // live until execv replaces the process, so the pointers stay valid.
            std::vector<char*> argv;
            const std::string program = m_Program.string();
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent closed its write end just above. Without that, read would never see end of
        // file, because the parent itself would still hold a writer.
        std::string output;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        // waitpid comes after all output has been read. A child that printed more than the pipe
        // holds would otherwise block on its write while the parent waited for it to exit.
        int status = 0;
        ::waitpid(child, &status, 0);
        // The previous run's pairs are dropped, so operator[] answers only for the latest run.
        m_Output.clear();
        std::size_t start = 0;
        while (start < output.size()) {
            // A last line without a newline still counts. Lines without "=" are skipped, and the
            // split is at the first "=", so a value may contain "=". A repeated name keeps the
            // last value; for example "language=RUS\nfile=&Файл" gives two entries.
            std::size_t end = output.find('\n', start);
            if (end == std::string::npos)
                end = output.size();
            const std::string line = output.substr(start, end - start);
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos)
                m_Output[line.substr(0, equals)] = line.substr(equals + 1);
            start = end + 1;
        }
        // An exec failure ends the child with 127, so Run also returns false when the copy could
        // not be started.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // "<missing>" tells a name that was never printed apart from an empty value, such as "module="
    // when no module is loaded.
    std::string operator[](const std::string& name) const
    {
        const auto it = m_Output.find(name);
        return it == m_Output.end() ? "<missing>" : it->second;
    }

private:
    // m_Root must be declared before m_Folder. Members are initialised in declaration order, and
    // m_Folder's initialiser uses m_Root.Path().
    testsupport::CTempDir m_Root{"corvane-language"};
    fs::path m_Folder;
    fs::path m_Program;
    std::map<std::string, std::string> m_Output;
};

// The first run takes the switch in "/language=RUS" form, loads the RUS module and stores the
// choice. "available" lists every accepted module as id:own name; the title is expected unchanged.
TEST(LanguageStartUpTest, SwitchIsStoredAndTheModuleTranslatesMenusAndButtons)
{
    CStartUp startUp("CorvaneClient", {ShippedModule("RUS"), ShippedModule("UKR")});
    ASSERT_TRUE(startUp.Run({"/language=RUS"}));
    EXPECT_EQ(startUp["language"], "RUS");
    EXPECT_EQ(startUp["module"], "CorvaneClient_RUS.lang");
    EXPECT_EQ(startUp["file"], "&Файл");
    EXPECT_EQ(startUp["yes"], "&Да");
    EXPECT_EQ(startUp["qt-yes"], "&Да");
    EXPECT_EQ(startUp["title"], "Corvane Client");
    EXPECT_EQ(startUp["available"], "RUS:Русский;UKR:Українська;");

    // Stored in the language file of the data folder, and read back at the next start.
    plib::TString stored;
    LoadLanguageSetting(plib::TString(startUp.LanguageFile().string()), stored);
    EXPECT_EQ(stored, plib::TString(L"RUS"));
    // Without a switch, the second run must take the language from the stored file.
    ASSERT_TRUE(startUp.Run({}));
    EXPECT_EQ(startUp["language"], "RUS");
    EXPECT_EQ(startUp["file"], "&Файл");

    // The switch with its value as the next argument.
    ASSERT_TRUE(startUp.Run({"/language", "UKR"}));
    EXPECT_EQ(startUp["language"], "UKR");
    EXPECT_EQ(startUp["file"], "&Файл");
    EXPECT_EQ(startUp["yes"], "&Так");
    EXPECT_EQ(startUp["available"], "RUS:Русский;UKR:Українська;");
}

// With no module, strings loaded by id and Qt's own button text stay English. Texts passed through
// TranslateTextToCString are still expected in Russian, and no language is listed.
TEST(LanguageStartUpTest, WithoutAModuleStringsStayEnglishWhileTextsAreTranslated)
{
    CStartUp startUp("CorvaneClient", {});
    ASSERT_TRUE(startUp.Run({"/language=RUS"}));
    EXPECT_EQ(startUp["language"], "RUS");
    EXPECT_EQ(startUp["module"], "");
    EXPECT_EQ(startUp["file"], "&File");
    EXPECT_EQ(startUp["file-translated"], "&Файл");
    EXPECT_EQ(startUp["yes"], "&Да");
    EXPECT_EQ(startUp["qt-yes"], "&Yes");
    EXPECT_EQ(startUp["available"], "");
}

// UKR is chosen but its only module belongs to another build. The language still reads UKR, no
// module is loaded, id strings stay English, translated texts do not, and only RUS is listed.
TEST(LanguageStartUpTest, ModuleOfAnotherBuildIsNeitherLoadedNorListed)
{
    CStartUp startUp("CorvaneClient", {ShippedModule("RUS"), OtherBuildModule()});
    ASSERT_TRUE(startUp.Run({"/language=UKR"}));
    EXPECT_EQ(startUp["language"], "UKR");
    EXPECT_EQ(startUp["module"], "");
    EXPECT_EQ(startUp["file"], "&File");
    EXPECT_EQ(startUp["yes"], "&Так");
    EXPECT_EQ(startUp["available"], "RUS:Русский;");
}

TEST(LanguageStartUpTest, EnglishByDefaultListsTheModulesUnderTheirOwnNames)
{
    CStartUp startUp("CorvaneClient", {ShippedModule("RUS"), ShippedModule("UKR")});
    ASSERT_TRUE(startUp.Run({}));
    EXPECT_EQ(startUp["language"], "ENU");
    EXPECT_EQ(startUp["module"], "");
    EXPECT_EQ(startUp["file"], "&File");
    EXPECT_EQ(startUp["yes"], "&Yes");
    EXPECT_EQ(startUp["available"], "RUS:Русский;UKR:Українська;");
    EXPECT_FALSE(fs::exists(startUp.LanguageFile()));
}

// The extension is cut from the program's file name only, not from the folder "corvane.d", so the
// base keeps the folder's dot and the UKR module is found beside the copy.
TEST(LanguageStartUpTest, ModuleNameDropsTheExtensionOfTheFileNameOnly)
{
    // "CorvaneClient.bin" in "corvane.d": the base is ".../corvane.d/CorvaneClient_".
    CStartUp startUp("CorvaneClient.bin", {ShippedModule("UKR")}, "corvane.d");
    ASSERT_TRUE(startUp.Run({"/language=UKR"}));
    EXPECT_EQ(startUp["module"], "CorvaneClient_UKR.lang");
    EXPECT_EQ(startUp["file"], "&Файл");
    EXPECT_EQ(startUp["available"], "UKR:Українська;");
}

// The id resolves through ".." to the very module placed beside the program, yet no module may be
// loaded for it.
TEST(LanguageStartUpTest, LanguageIdNamingAnotherFolderLoadsNoModule)
{
    CStartUp startUp("CorvaneClient", {ShippedModule("RUS")});
    ASSERT_TRUE(startUp.Run({"/language=../bin/CorvaneClient_RUS"}));
    EXPECT_EQ(startUp["module"], "");
    EXPECT_EQ(startUp["file"], "&File");
}

// ---- The language file ----------------------------------------------------------------------

TEST(LanguageFileTest, ChoiceIsReadFromLanguageIdOrKeepsTheDefault)
{
    testsupport::CTempDir folder("corvane-language-file");
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        const wchar_t* expected;
    } cases[] = {
        {"missing file", nullptr, L"ENU"},
        {"empty file", "", L"ENU"},
        {"not XML", "RUS", L"ENU"},
        {"ill-formed", "<Root><LanguageId>RUS</Root>", L"ENU"},
        {"no LanguageId", "<Root><Other>RUS</Other></Root>", L"ENU"},
        {"the written form", "<Root>\n\t<LanguageId>RUS</LanguageId>\n</Root>\n", L"RUS"},
        {"any document element", "<Settings><LanguageId>UKR</LanguageId></Settings>", L"UKR"},
        {"the first LanguageId", "<Root><LanguageId>UKR</LanguageId><LanguageId>RUS</LanguageId></Root>", L"UKR"},
    };
    // Each case writes its own file named after the case. The "missing file" case writes nothing,
    // because its content is null.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder.Path() / (std::string(c.name) + ".xml");
        if (c.content)
            folder.WriteFile(path.filename(), c.content);
        // `id` starts at the default and keeps it when nothing usable is read. The cases expecting
        // ENU therefore rely on the default being ENU.
        plib::TString id = GetDefaultLanguageId();
        LoadLanguageSetting(plib::TString(path.string()), id);
        EXPECT_EQ(id, plib::TString(c.expected));
    }

    // A path that cannot be read as a file.
    const fs::path unreadable = folder.Path() / "folder.xml";
    // A folder with an .xml name exists but cannot be read as a file; the id must stay at the
    // default.
    fs::create_directory(unreadable);
    plib::TString id = GetDefaultLanguageId();
    LoadLanguageSetting(plib::TString(unreadable.string()), id);
    EXPECT_EQ(id, plib::TString(L"ENU"));
}

TEST(LanguageFileTest, WrittenDocumentHoldsTheIdUnderRoot)
{
    // The document's root takes the given name, and the id sits in its LanguageId child. Saving it
    // and reading it back closes the round trip through LoadLanguageSetting.
    const std::unique_ptr<plib::CXmlDocument> document = SaveLanguageSetting(L"UKR", L"Root");
    EXPECT_EQ(document->GetRootNode().GetName(), plib::TString(L"Root"));
    EXPECT_EQ(document->SelectNode(L"/Root/LanguageId").GetText(), plib::TString(L"UKR"));

    testsupport::CTempDir folder("corvane-language-file");
    const plib::TString path(( folder.Path() / "Language.xml").string());
    ASSERT_TRUE(document->Save(path));
    plib::TString id = GetDefaultLanguageId();
    LoadLanguageSetting(path, id);
    EXPECT_EQ(id, plib::TString(L"UKR"));
}

// ---- Modules read in this process (the test carries the program's version) -------------------

TEST(LanguageModuleTest, ReaderTakesOnlyWellFormedModulesOfTheProgramsVersion)
{
    // The shipped module is read in this process, and two string ids are checked. The second
    // string keeps its embedded line feed.
    const LanguageModulePtr russian = LoadLanguageDll(plib::TString(ShippedModule("RUS").string()));
    ASSERT_TRUE(russian);
    EXPECT_EQ(russian->GetStrings().at(20001), plib::TString(L"&Файл"));
    EXPECT_EQ(russian->GetStrings().at(57665), plib::TString(L"Выход из программы\nВыход"));

    testsupport::CTempDir folder("corvane-language-module");
    // The real module's bytes supply the truncated case, which holds the first half of them.
    const std::string moduleBytes = testsupport::ReadWholeFile(ShippedModule("RUS"));
    ASSERT_FALSE(moduleBytes.empty());
    const struct {
        const char* name;
        fs::path path;
    } refused[] = {
        {"missing file", folder.Path() / "absent.lang"},
        {"another build", OtherBuildModule()},
        {"a text file", folder.WriteFile("text.lang", "128=Corvane Client\n")},
        {"an empty file", folder.WriteFile("empty.lang", "")},
        {"a truncated module", folder.WriteFile("truncated.lang", moduleBytes.substr(0, moduleBytes.size() / 2))},
    };
    // Every refused file must give an empty LanguageModulePtr instead of a partly read module.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(LoadLanguageDll(plib::TString(c.path.string())));
    }
}

// In this process the program path is the test binary's own. Module names are formed as this base
// plus id plus ".lang".
TEST(LanguageModuleTest, BaseNameIsTheProgramPathWithAnUnderscore)
{
    const plib::TString program = plib::GetModulePath();
    EXPECT_EQ(Localization::GetBaseLangDllName(), program + L"_");
}

} // namespace
