// A transfer callback object that records what the engine reports, for the transfer tests.
#pragma once

#include "sftp_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <random>

namespace sftptest {

// Records each callback in order in calls ("start", "file …" or "folder …", "finished", "failed
// N") and keeps the info objects. Progress is kept only in progress. onProgress and onFailed, when
// set, decide those callbacks' return values, and every other callback returns true.
class RecordingTransfer : public SFTP::TransferInterface {
public:
    bool OnStart(const BasicInfo&) override {
        calls.push_back("start");
        return true;
    }
    bool OnTargetCreated(const TargetInfo& info) override {
        calls.push_back(std::string(info.isFile ? "file " : "folder ") + SFTP::Narrow(info.path));
        targets.push_back(info);
        return true;
    }
    bool OnProgress(const ProgressInfo& info) override {
        progress.push_back(info);
        return onProgress ? onProgress(info) : true;
    }
    bool OnFinished(const FinishedInfo& info) override {
        calls.push_back("finished");
        finished.push_back(info);
        return true;
    }
    bool OnFailed(const FailureInfo& info) override {
        calls.push_back("failed " + std::to_string(info.stage));
        failures.push_back(info);
        return onFailed ? onFailed(info) : true;
    }

    // Success means exactly one finish that was not aborted, and no fatal failure. Non-fatal
    // failures are allowed.
    bool Succeeded() const {
        if (finished.size() != 1 || finished[0].aborted)
            return false;
        for (const auto& f : failures)
            if (f.fatal)
                return false;
        return true;
    }
    std::string FailureText() const {
        std::string text;
        for (const auto& f : failures)
            text += std::to_string(f.stage) + ":" + SFTP::Narrow(f.message) + "; ";
        return text;
    }

    std::vector<std::string> calls;
    std::vector<TargetInfo> targets;
    std::vector<ProgressInfo> progress;
    std::vector<FinishedInfo> finished;
    std::vector<FailureInfo> failures;
    std::function<bool(const ProgressInfo&)> onProgress;
    std::function<bool(const FailureInfo&)> onFailed;
};

// Deterministic content that is not all one byte.
inline std::string Content(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    std::mt19937 random(seed);
    // Each mt19937 draw fills four bytes, low byte first, and the last group may use fewer. The
    // same seed always gives the same content.
    for (size_t i = 0; i < size; i += 4) {
        uint32_t r = random();
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            s[i + k] = char(r >> (8 * k));
    }
    return s;
}

inline int64_t ModifySeconds(const std::string& path) {
    struct stat st{};
    // Returns −1 when stat fails. Only whole seconds are given.
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return st.st_mtim.tv_sec;
}

inline void SetModifySeconds(const std::string& path, int64_t seconds) {
    // Sets both the access and the modify times to the given seconds, with zero nanoseconds.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline SFTP::TransferParam Param(bool upload, const std::string& local, const std::string& remote) {
    // 1 selects upload and 0 download. Both paths are converted to UCS-2.
    return SFTP::TransferParam(upload ? 1 : 0, ::AnsiToUcs2(local), ::AnsiToUcs2(remote));
}

} // namespace sftptest
