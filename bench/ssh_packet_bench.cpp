// Throughput of the SSH packet layer (aes128-cbc + hmac-sha1, no compression) beside the machine's own
// `openssl speed` figures for the same cipher and MAC. Run on demand:
//   build/bin/corvane_bench_ssh_packet [megabytes]
#include "platform/broken_pipe.h"
#include "sshlib/ssh_packet.h"

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs `openssl speed` in machine-readable form and returns bytes per second for 16 KiB blocks.
double OpensslSpeed(const std::string& args)
{
    // The -mr flag gives machine-readable output, and the single 16384-byte block size keeps one
    // result per run; stderr is discarded so only result lines reach the parser.
    const std::string command = "openssl speed -mr -seconds 2 -bytes 16384 " + args + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    // Returns 0 when the command cannot be started; main then prints 0 for the openssl rows, and
    // the combined figure is 0 too.
    if (p == nullptr)
        return 0;
    char line[512];
    double rate = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        // Result lines begin with "+F:", and the rate is the text after the last colon; if no such
        // line appears, the result stays 0.
        if (s.rfind("+F:", 0) == 0)
            rate = std::atof(s.substr(s.find_last_of(':') + 1).c_str());
    }
    pclose(p);
    return rate;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    // Megabytes are decimal, so the default 256 gives 256,000,000 / 32768 = 7812 whole messages,
    // with the remainder dropped.
    const size_t megabytes = argc > 1 ? size_t(std::atol(argv[1])) : 256;
    const size_t messageSize = 32768; // an SFTP write of 32 KiB in one channel message
    const size_t messages = megabytes * 1000000 / messageSize;

    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState sender(rng), receiver(rng);
    // Both states are set directly, so the packet layer treats the version exchange as already
    // done and no handshake runs.
    sender.outState = SSH::VERSION_SENT;
    receiver.inState = SSH::VERSION_RECEIVED;
    std::vector<uint8_t> key(16, 1), iv(16, 2), macKey(20, 3), payload(messageSize, 0x5A);
    // Both sides get the same key and IV so that the decoder can decrypt and verify what the
    // encoder produced.
    sender.outCipher->SetCipher("aes128-cbc", key.data(), key.size(), iv.data(), iv.size(), false);
    receiver.inCipher->SetCipher("aes128-cbc", key.data(), key.size(), iv.data(), iv.size(), true);
    sender.outMac->SetMac("hmac-sha1", macKey.data(), macKey.size(), true);
    receiver.inMac->SetMac("hmac-sha1", macKey.data(), macKey.size(), false);

    CryptoPP::ByteQueue* wire = new CryptoPP::ByteQueue;
    SSH::PacketEncoder encoder(sender, wire);
    CryptoPP::ByteQueue* received = new CryptoPP::ByteQueue;
    SSH::PacketDecoder decoder(receiver, received);

    double encodeTime = 0, decodeTime = 0;
    std::vector<uint8_t> chunk(16384);
    for (size_t i = 0; i < messages; ++i) {
        auto start = std::chrono::steady_clock::now();
        encoder.Put(payload.data(), payload.size());
        encoder.MessageEnd();
        // Only the time spent encoding is summed; the decode time is measured separately below.
        encodeTime += Seconds(start);

        // Deliver in 16 KiB socket reads, as the loop does.
        start = std::chrono::steady_clock::now();
        // Each 32 KiB message becomes a packet larger than one 16 KiB read, so the decoder must
        // rebuild packets across several Put calls.
        while (!wire->IsEmpty()) {
            const size_t n = wire->Get(chunk.data(), chunk.size());
            decoder.Put(chunk.data(), n);
        }
        // The decoded output is discarded after each message so the queue does not grow, and this
        // clearing counts toward decode time.
        received->Clear();
        decodeTime += Seconds(start);
    }
    const double bytes = double(messages) * double(messageSize);

    const double aes = OpensslSpeed("-evp aes-128-cbc");
    const double hmac = OpensslSpeed("-hmac sha1");
    // Per-byte times add: with AES at 1000 MB/s and HMAC at 1000 MB/s, the combined rate is 500
    // MB/s.
    const double combined = aes > 0 && hmac > 0 ? 1.0 / (1.0 / aes + 1.0 / hmac) : 0;

    std::printf("SSH packet layer, aes128-cbc + hmac-sha1, %zu messages of %zu bytes (%.0f MB)\n", messages, messageSize,
                bytes / 1e6);
    std::printf("%-44s %10s\n", "", "MB/s");
    std::printf("%-44s %10.1f\n", "packet encoder (compress, MAC, encrypt)", bytes / encodeTime / 1e6);
    std::printf("%-44s %10.1f\n", "packet decoder (decrypt, verify, deliver)", bytes / decodeTime / 1e6);
    std::printf("%-44s %10.1f\n", "openssl speed -evp aes-128-cbc (16 KiB)", aes / 1e6);
    std::printf("%-44s %10.1f\n", "openssl speed -hmac sha1 (16 KiB)", hmac / 1e6);
    std::printf("%-44s %10.1f\n", "openssl, aes-128-cbc then hmac-sha1", combined / 1e6);
    return 0;
}
