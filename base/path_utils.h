// Path text helpers of plib: splitting, joining and normalising paths as text, without touching
// the file system.
//
// Local paths are POSIX paths: '/' is the only separator and '\' and ':' are ordinary characters
// of a name, so a name that came from a server is never split on them. The one exception is
// NormalizePath and CombinePath with the explicit separator "\", which read both '\' and '/' as
// separators and write '\' (Windows-style remote paths).
//
// Every function is pure, thread-safe, never throws (except the allocator) and never logs.
#pragma once

#include "base/tstring.h"

namespace plib {

// The characters after the last '/'; the whole text when there is none; empty when the path ends
// with '/'. "/a/b.txt" -> "b.txt", "/a/" -> "", "name" -> "name".
TString GetFileNameFromPath(const TString& path);

// The folder part with its trailing '/': the last character is dropped and the text is cut after
// the last remaining '/'. Empty for an empty path and when no '/' is left.
// "/a/b.txt" -> "/a/", "/a/b/" -> "/a/", "/a" -> "/", "/" -> "", "file.txt" -> "".
TString GetParentPath(const TString& path);

// The extension of the path's file name without its dot: the text after the last '.' of the file
// name. Empty when the name has no dot, ends with a dot, or the text after the last dot holds a
// blank (then it is no extension). A name that starts with its only dot (".profile") counts that
// text as its extension. "a/b.tar.gz" -> "gz", "a.b/c" -> "", "x.a b" -> "".
TString GetFileExtension(const TString& path);

// A path or name as a log line or a message shows it: every control character (a line feed would
// start a new line of the text) written as "\x" and two hex digits. "a\nb" -> "a\x0Ab".
TString EscapeControlCharacters(const TString& text);
// A path as a log line names it: in double quotes, its control characters escaped as above, so
// that a line feed in a path never splits the line. "a\nb" -> "\"a\x0Ab\"".
TString QuoteForLog(const TString& path);

// True for a path that starts at the root of the local tree: it begins with '/'.
bool IsAbsolutePath(const TString& path);

// Resolves "." and ".." segments and folds doubled separators, then writes every separator as
// `separator`.
//  - `separator` "/" (or empty): only '/' separates. "\" : '/' and '\' both separate and a path
//    that began with two separators (a network path) keeps a double one in front.
//  - A ".." that would climb above the start of the path is dropped ("/.." -> "/", "../a" -> "a").
//  - A path that ended with a separator still ends with one; a trailing "." or ".." segment
//    leaves no separator behind ("/a/b/.." -> "/a") unless only the root is left.
//  - A path that resolves to nothing at all gives the empty text.
// "/a//b/../c" -> "/a/c", "/a/b/../../../" -> "/", "C:/a//b/../c" -> "C:/a/c".
TString NormalizePath(const TString& path, const TString& separator = TString(L"/"));

// Joins a folder and a relative path: the relative path unchanged when the folder is empty or the
// relative path is absolute; otherwise NormalizePath(folder without its trailing separator
// characters + separator + relative, separator).
TString CombinePath(const TString& folder, const TString& relative,
                    const TString& separator = TString(L"/"));

// True when `name` matches the wildcard pattern: '*' any run of characters, '?' any one
// character, everything else itself (case-sensitive, as the local file system compares names).
// "*" and "*.*" match every name, a name without a dot included.
bool MatchesWildcard(const TString& name, const TString& pattern);

} // namespace plib

using plib::CombinePath;
using plib::GetFileExtension;
using plib::GetFileNameFromPath;
using plib::GetParentPath;
using plib::IsAbsolutePath;
using plib::MatchesWildcard;
using plib::NormalizePath;
