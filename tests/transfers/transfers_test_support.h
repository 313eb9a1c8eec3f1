// What the transfers window's tests share: the offscreen application, a wait that keeps the event
// loop running, and directory entries as the collision scan hands them over.
#pragma once

#include <QApplication>
#include <QTest>

#include <chrono>
#include <string>

#include "base/tstring.h"
#include "platform/win_types.h"

namespace transferstest {

inline QApplication* App()
{
    static int argc = 1;
    static char name[] = "transfers_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return app;
}

// Runs the event loop until `predicate` holds or the time is up; the predicate's last answer.
template <class Predicate> bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        if (predicate()) return true;
        QTest::qWait(5);
    }
    return predicate();
}

// An entry with its full path as name.
inline WIN32_FIND_DATAW Entry(const std::string& path, std::uint64_t size, bool folder = false)
{
    WIN32_FIND_DATAW entry;
    entry.cFileName = plib::TString::FromUtf8(path).ToStdWString();
    entry.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    SetFindDataSize(entry, size);
    return entry;
}

}  // namespace transferstest
