/*
 * Turns a path typed in the local pane into an absolute one, and walks an absolute path from the
 * root with one stat per part to find the first part that is not there.
 */
#include "panes/typed_local_path.h"

#include "base/path_utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

plib::TString ResolveTypedLocalPath(const plib::TString& typed, const plib::TString& shownFolder,
                                    const plib::TString& home)
{
    if (typed.IsEmpty() || IsAbsolutePath(typed))
        return typed;
    // The trailing '/' is read from the text as typed, so that it can be put back on the combined
    // result below when it is missing there.
    const bool trailing = typed[typed.Length() - 1] == L'/';
    plib::TString resolved;
    // "~/a" becomes CombinePath(home, "./a") and "~" becomes CombinePath(home, "."); "~user" fails
    // the typed[1] test and joins the shown folder, as does any "~" when home is empty.
    if (!home.IsEmpty() && (typed == L"~" || (typed.Length() > 1 && typed[0] == L'~' && typed[1] == L'/')))
        resolved = CombinePath(home, L"." + typed.Substr(1));
    else
        resolved = CombinePath(shownFolder.IsEmpty() ? plib::TString(L"/") : shownFolder, typed);
    if (resolved.IsEmpty())
        resolved = L"/";
    if ((trailing || typed == L"~") && resolved[resolved.Length() - 1] != L'/')
        resolved += L"/";
    return resolved;
}

std::optional<SMissingLocalPart> FindFirstMissingLocalPart(const plib::TString& path)
{
    if (!IsAbsolutePath(path))
        return std::nullopt;
    std::vector<plib::TString> parts;
    // Empty pieces from a leading, doubled or trailing '/' are dropped, so "/a//b/" walks "a" then
    // "b".
    for (const plib::TString& part : NormalizePath(path).Split(L"/"))
        if (!part.IsEmpty())
            parts.push_back(part);
    plib::TString folder(L"/");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const plib::TString candidate = folder + parts[i];
        struct stat info {};
        if (::stat(candidate.ToUtf8().c_str(), &info) != 0) {
            // Only absence counts as missing; any other error, such as no permission, gives
            // nothing.
            if (errno == ENOENT || errno == ENOTDIR)
                return SMissingLocalPart{parts[i], folder};
            return std::nullopt;
        }
        const bool last = i + 1 == parts.size();
        // A file before the last part makes the next part the missing one: "/etc/passwd/x" gives
        // "x" in "/etc/passwd/".
        if (!S_ISDIR(info.st_mode) && !last)
            return SMissingLocalPart{parts[i + 1], candidate + L"/"};
        folder = candidate + L"/";
    }
    return std::nullopt;
}
