/*
 * Runs a command on a connection's worker; when a reconnecting wrapper's cut count changed while
 * the command reported a lost connection, it runs the command once more if `runAgain` agrees, and
 * otherwise passes the loss to `cut`.
 */
#include "panes/posted_command.h"

#include "transfer/clients/client_ex.h"

#include <utility>

void PostCommandTellingCut(Ftp::IClient& connection, std::function<Ftp::ErrorCode(Ftp::IClient&)> command,
                           std::function<bool(Ftp::IClient&)> runAgain,
                           std::function<void(const Ftp::ErrorCode& loss)> cut)
{
    // The worker runs this call only while the client lives.
    Ftp::IClient* client = &connection;
    connection.PostFunction([client, command = std::move(command), runAgain = std::move(runAgain),
                             cut = std::move(cut)] {
        auto* wrapper = dynamic_cast<Ftp::CClientEx*>(client);
        const auto wasCut = [wrapper](unsigned before, const Ftp::ErrorCode& result) {
            return wrapper && result.code == Ftp::kConnectionLost && wrapper->GetCutCallCount() != before;
        };
        // Taken before the call: a lost connection with an unchanged count is an ordinary loss,
        // left to the handler.
        unsigned before = wrapper ? wrapper->GetCutCallCount() : 0;
        Ftp::ErrorCode result = command(*client);
        if (!wasCut(before, result))
            return;
        if (runAgain && runAgain(*client)) {
            // Read again so only a cut of the repeat counts; `wrapper` is non-null here because
            // `wasCut` was true.
            before = wrapper->GetCutCallCount();
            result = command(*client);
            if (!wasCut(before, result))
                return;
        }
        if (cut)
            cut(result);
    });
}
