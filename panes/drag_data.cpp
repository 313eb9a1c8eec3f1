/*
 * Turns the panes' numbered clipboard formats into QMimeData payloads and back. The private
 * upload-info format travels with a 4-byte little-endian length in front, while file lists travel
 * as text/uri-list lines. PutDataOnSource writes a carrier and ReadGlobalMemoryBlock reads one
 * back by the same size rule. GetDropFormat picks a format and reads its block, and
 * GetFilesFromClipboard then turns that block into find records. A random per-process token with a
 * pane identifier marks data so a pane can recognise its own.
 */
#include "panes/drag_data.h"

#include "base/file_utils.h"
#include "panes/upload_info.h"

#include <QList>
#include <QMimeData>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

const char* const kUploadInfoMimeType = "application/x-corvane-uploadinfo";
const char* const kUriListMimeType = "text/uri-list";
const char* const kOwnerMimeType = "application/x-corvane-owner";

namespace {

// Formats up to this number are written bare; higher numbers are registered formats and carry the
// count prefix.
constexpr UINT kLastStandardFormat = 18;

// Callers make sure `bytes` holds at least 4 bytes; for example, bytes 05 01 00 00 read as 261.
std::uint32_t ReadCount(const QByteArray& bytes)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

} // namespace

bool LocalPathOfFileUrl(const QByteArray& text, plib::TString& path, bool ownHost)
{
    // StrictMode makes a malformed URL invalid rather than silently repaired.
    const QUrl url(QString::fromUtf8(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return false;
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) {
        char name[256] = {};
        // The buffer is zero-filled and gethostname may use all but its last byte, so the name
        // always ends in a 0.
        if (!ownHost || ::gethostname(name, sizeof name - 1) != 0 ||
            host.compare(QString::fromLocal8Bit(name), Qt::CaseInsensitive) != 0)
            return false;
    }
    // The bytes of the name as they are on disk: a name that is not UTF-8 comes percent-encoded
    // and decodes losslessly.
    const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    // A relative path is refused, and so is an encoded 0 ("%00"), which could not be passed to
    // stat.
    if (bytes.isEmpty() || bytes[0] != '/' || bytes.contains('\0'))
        return false;
    path = plib::TString::FromUtf8(bytes.toStdString());
    return true;
}

QString MimeTypeOfFormat(UINT format)
{
    switch (format) {
    case kUploadInfoFormat: return QString::fromLatin1(kUploadInfoMimeType);
    case CF_HDROP: return QString::fromLatin1(kUriListMimeType);
    case CF_TEXT:
    case CF_UNICODETEXT: return QStringLiteral("text/plain");
    default: return QString();
    }
}

QByteArray PutDataOnSource(UINT format, const char* data, std::size_t size)
{
    QByteArray bytes;
    // For example, 261 bytes in kUploadInfoFormat give 05 01 00 00 and then the data, while
    // CF_TEXT gets the data alone.
    if (format > kLastStandardFormat) {
        const auto count = static_cast<std::uint32_t>(size);
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>((count >> (8 * i)) & 0xFF));
    }
    bytes.append(data, static_cast<qsizetype>(size));
    return bytes;
}

bool ReadGlobalMemoryBlock(UINT format, const QByteArray& carrier, QByteArray& block)
{
    switch (format) {
    case CF_TEXT: {
        // For example, "ab\0cd" gives "ab\0", and a carrier without a 0 keeps all its bytes and
        // gains one.
        const qsizetype end = carrier.indexOf('\0');
        block = carrier.left(end < 0 ? carrier.size() : end);
        block.append('\0');
        return true;
    }
    case CF_UNICODETEXT: {
        qsizetype end = 0;
        // The scan steps in whole UTF-16 units, so a trailing odd byte is dropped: 5 bytes give a
        // block of 4 bytes plus the two-byte terminator.
        while (end + 1 < carrier.size() && (carrier[end] != 0 || carrier[end + 1] != 0))
            end += 2;
        block = carrier.left(end);
        block.append(2, '\0');
        return true;
    }
    case CF_HDROP:
        block = carrier;
        return true;
    default:
        break;
    }
    if (format <= kLastStandardFormat || carrier.size() < 4)
        return false;
    const std::uint32_t count = ReadCount(carrier);
    // The comparison is done in 64 bits; a 10-byte carrier takes a count up to 6, and 7 fails.
    if (count > static_cast<std::uint64_t>(carrier.size() - 4))
        return false;
    block = carrier.mid(4, count);
    return true;
}

UINT GetDropFormat(const QMimeData* data, QByteArray& block)
{
    if (!data)
        return 0;
    // The first type present decides: if the private block cannot be read, the result is 0 and the
    // uri-list is not tried.
    for (UINT format : {kUploadInfoFormat, CF_HDROP}) {
        const QString type = MimeTypeOfFormat(format);
        if (data->hasFormat(type))
            return ReadGlobalMemoryBlock(format, data->data(type), block) ? format : 0;
    }
    return 0;
}

bool GetFilesFromClipboard(UINT format, const char* data, std::size_t size, std::vector<WIN32_FIND_DATAW>& entries,
                           std::int64_t& id)
{
    // The identifier is reset even when the block is refused.
    id = 0;
    if (format == kUploadInfoFormat)
        return ReadUploadInfoBlock(data, size, entries, id);
    if (format != CF_HDROP)
        return false;
    // Records are gathered apart so that a refused list leaves `entries` untouched.
    std::vector<WIN32_FIND_DATAW> read;
    // Splitting on '\n' and trimming each line also accepts CRLF endings.
    const QList<QByteArray> lines = QByteArray(data, static_cast<qsizetype>(size)).split('\n');
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        plib::TString path;
        if (!LocalPathOfFileUrl(line, path))
            return false;
        // The name is taken literally: a '*' in it is a character of the name, not a pattern.
        struct stat info {};
        if (::stat(path.ToUtf8().c_str(), &info) != 0)
            return false;
        WIN32_FIND_DATAW entry = plib::MakeFindData(path, info);
        // A record with no attributes counts as unreadable.
        if (entry.dwFileAttributes == 0)
            return false;
        read.push_back(std::move(entry));
    }
    // Records are appended after those already in `entries`.
    entries.insert(entries.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
}

QByteArray MakeUriList(const std::vector<plib::TString>& paths)
{
    QByteArray list;
    for (const plib::TString& path : paths) {
        list += "file://";
        list += QByteArray::fromStdString(path.ToUtf8()).toPercentEncoding("/");
        list += "\r\n";
    }
    return list;
}

const QByteArray& GetProcessClipboardToken()
{
    // The static is initialised once (thread-safe under C++11), and its 16 random bytes become 32
    // hex characters.
    static const QByteArray token = [] {
        std::random_device random;
        QByteArray bytes;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t value = random();
            bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        }
        return bytes.toHex();
    }();
    return token;
}

void PutOwnerToken(QMimeData& data, std::int64_t paneId)
{
    // The mark reads as the token, a space, then the decimal identifier, such as "<token> 42".
    data.setData(QString::fromLatin1(kOwnerMimeType), GetProcessClipboardToken() + ' ' + QByteArray::number(paneId));
}

std::optional<std::int64_t> ReadOwnerPaneId(const QMimeData* data)
{
    if (!data || !data->hasFormat(QString::fromLatin1(kOwnerMimeType)))
        return std::nullopt;
    const QByteArray mark = data->data(QString::fromLatin1(kOwnerMimeType));
    const QByteArray& token = GetProcessClipboardToken();
    // At least one character must follow the space.
    if (mark.size() <= token.size() + 1 || !mark.startsWith(token) || mark[token.size()] != ' ')
        return std::nullopt;
    bool ok = false;
    // Text such as "42x" fails to convert and yields no identifier.
    const qlonglong id = mark.mid(token.size() + 1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<std::int64_t>(id);
}
