// The copy hook: the drop decision, the hand-over to the client, and the registration.
#include "copyhook/copy_hook.h"

#include "base/message_channel.h"
#include "base/path_utils.h"
#include "base/process.h"
#include "base/registry.h"
#include "platform/last_error.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using plib::TString;

namespace {

const char kPlaceholderMarker[] = "Corvane-DropToExplorer-Temp";
const wchar_t kClientFileName[] = L"CorvaneClient";
constexpr DWORD kAnswerTime = 5000;   // ms the client has to take a drop

const char kNoProcess[] = "Error: Could not find Corvane Client process";
const char kNoWindow[] = "Error: Could not find Corvane Client main window";
const char kTooLong[] = "Error: The folder paths are too long to hand over to Corvane Client";
const char kRefused[] = "Error: Corvane Client refused the drop (its log says why)";

constexpr int kOk = 0;
constexpr int kFailed = static_cast<int>(0x80004005u);

// The hook's class id (our own), its names and the key that makes the shell call it for folders.
const wchar_t kClassId[] = L"{27F9478A-E5D3-4788-9142-481EBECC55F7}";
const wchar_t kClassName[] = L"CorvaneCopyHook Class";
const wchar_t kProgId[] = L"CorvaneCopyHook.CorvaneCopyHook.1";
const wchar_t kIndependentProgId[] = L"CorvaneCopyHook.CorvaneCopyHook";
const wchar_t kHandlerKey[] = L"HKEY_CLASSES_ROOT\\Directory\\ShellEx\\CopyHookHandlers\\CorvaneCopyHook";
const wchar_t kApprovedKey[] = L"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

void SetText(char* buffer, size_t size, const char* text)
{
    if (buffer && size) std::snprintf(buffer, size, "%s", text);
}

// The client: this process when it is the client and listens, else the first other one.
DWORD FindClient()
{
    const auto self = static_cast<DWORD>(::getpid());
    const TString ownName = plib::GetFileNameFromPath(plib::GetProcessExecutablePath(self));
    if (ownName.ToLower() == TString(kClientFileName).ToLower()) {
        for (const plib::CChannelEndpoint& endpoint : plib::ListChannelEndpoints())
            if (endpoint.ProcessId == self) return self;
    }
    return plib::FindOtherInstanceProcess(kClientFileName);
}

unsigned CopyCallback(unsigned operation, const char* source, const char* destination, char* errorText,
                      size_t errorTextSize)
{
    SetText(errorText, errorTextSize, "");
    if (operation == COPYHOOK_FO_DELETE || !source || !std::strstr(source, kPlaceholderMarker)) return COPYHOOK_IDYES;

    const DWORD client = FindClient();
    if (client == 0) {
        SetText(errorText, errorTextSize, kNoProcess);
        return COPYHOOK_IDNO;
    }
    plib::CChannelMessage message;
    message.Verb = plib::ChannelVerb::Drop;
    message.Fields = {TString(std::string(source)), TString(std::string(destination ? destination : ""))};
    ::SetLastError(0);
    switch (plib::SendChannelMessage(client, message, kAnswerTime)) {
    case plib::ChannelReply::Ok:
        break;
    case plib::ChannelReply::None:
        SetText(errorText, errorTextSize, kNoWindow);
        break;
    default:
        // Refused before sending (more than one frame) or by the client, which logs its reason.
        SetText(errorText, errorTextSize, ::GetLastError() == EMSGSIZE ? kTooLong : kRefused);
        break;
    }
    return COPYHOOK_IDNO;
}

// The library's own full path, for the registration's "%MODULE%".
TString ModulePath()
{
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&CorvaneCopyCallback), &info) || !info.dli_fname) return TString();
    char resolved[PATH_MAX];
    return TString(::realpath(info.dli_fname, resolved) ? resolved : info.dli_fname);
}

// Every registration call works on the client's store, whichever program loaded the library.
void UseClientStore()
{
    plib::Registry::SetStoreFile(plib::Registry::GetDefaultStoreFile(kClientFileName));
}

TString ClassKey()
{
    return TString(L"HKEY_CLASSES_ROOT\\CLSID\\") + TString(kClassId);
}

TString ProgIdKey(const wchar_t* progId)
{
    return TString(L"HKEY_CLASSES_ROOT\\") + TString(progId);
}

bool Register()
{
    namespace Registry = plib::Registry;
    const TString classKey = ClassKey();
    const TString progId = ProgIdKey(kProgId);
    const TString independent = ProgIdKey(kIndependentProgId);
    bool ok = true;
    auto set = [&](const TString& key, const wchar_t* name, const TString& value) {
        ok = Registry::SetString(key, name, value) && ok;
    };
    set(progId, L"", kClassName);
    set(progId + TString(L"\\CLSID"), L"", kClassId);
    set(independent, L"", kClassName);
    set(independent + TString(L"\\CLSID"), L"", kClassId);
    set(independent + TString(L"\\CurVer"), L"", kProgId);
    set(classKey, L"", kClassName);
    set(classKey + TString(L"\\ProgID"), L"", kProgId);
    set(classKey + TString(L"\\VersionIndependentProgID"), L"", kIndependentProgId);
    // Programmable is an empty key that a registration replaces.
    const TString programmable = classKey + TString(L"\\Programmable");
    ok = Registry::DeleteKeyRecursively(programmable) && ok;
    ok = Registry::CreateKey(programmable) && ok;
    set(classKey + TString(L"\\InprocServer32"), L"", ModulePath());
    set(classKey + TString(L"\\InprocServer32"), L"ThreadingModel", L"Apartment");
    set(kHandlerKey, L"", kClassId);
    set(kApprovedKey, kClassId, L"CorvaneCopyHook");
    return ok;
}

// Removes the hook's own keys; the CLSID key, the handler list's parents and the approval list
// stay (they are shared with others).
bool Unregister()
{
    namespace Registry = plib::Registry;
    bool ok = true;
    for (const TString& key : {ProgIdKey(kProgId), ProgIdKey(kIndependentProgId), ClassKey(), TString(kHandlerKey)})
        ok = Registry::DeleteKeyRecursively(key) && ok;
    return ok;
}

} // namespace

extern "C" unsigned CorvaneCopyCallback(unsigned operation, const char* source, const char* destination,
                                        char* errorText, size_t errorTextSize)
{
    try {
        return CopyCallback(operation, source, destination, errorText, errorTextSize);
    } catch (...) {
        // Out of memory: nothing reached the client; the shell must not copy the placeholder.
        SetText(errorText, errorTextSize, kNoWindow);
        return COPYHOOK_IDNO;
    }
}

extern "C" int DllRegisterServer(void)
{
    try {
        UseClientStore();
        return Register() ? kOk : kFailed;
    } catch (...) {
        return kFailed;
    }
}

extern "C" int DllUnregisterServer(void)
{
    try {
        UseClientStore();
        return Unregister() ? kOk : kFailed;
    } catch (...) {
        return kFailed;
    }
}
