#include "platform/newline_conversion.h"

#include <algorithm>

namespace {

// The held bytes followed by the new block, read as one sequence without joining them.
class CHeldAndBlock
{
public:
    CHeldAndBlock(const std::string& held, const void* data, std::size_t length)
        : m_Held(held), m_Block(static_cast<const char*>(data)), m_Size(held.size() + length) {}

    std::size_t Size() const { return m_Size; }
    char At(std::size_t i) const { return i < m_Held.size() ? m_Held[i] : m_Block[i - m_Held.size()]; }

    // How many bytes of `sequence` stand at `i`: the whole sequence, or fewer when the data ends
    // inside it; 0 when a byte differs or the sequence is empty.
    std::size_t MatchAt(std::size_t i, std::string_view sequence) const
    {
        std::size_t n = 0;
        for (; n < sequence.size() && i + n < m_Size; ++n) {
            if (At(i + n) != sequence[n]) return 0;
        }
        return n;
    }

private:
    const std::string& m_Held;
    const char* m_Block;
    std::size_t m_Size;
};

template <class TOut>
void Append(TOut& out, std::string_view bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

template <class TOut>
std::int64_t ConvertNewlineStream(std::string& held, const void* data, std::size_t length, std::string_view from,
                                  std::string_view to, bool end, TOut& out)
{
    if (from.empty() || to.empty() || from == to) {
        Append(out, held);
        Append(out, std::string_view(static_cast<const char*>(data), length));
        held.clear();
        return 0;
    }
    // A `to` that begins or ends with `from` may already be in the data, and must not be converted again.
    const bool keepTo = to.size() > from.size() &&
                        (to.substr(0, from.size()) == from || to.substr(to.size() - from.size()) == from);
    const CHeldAndBlock input(held, data, length);
    const std::size_t size = input.Size();
    out.reserve(out.size() + size + (to.size() > from.size() ? size / 8 : 0));
    std::int64_t change = 0;
    std::size_t i = 0;
    std::string rest;
    while (i < size) {
        const char byte = input.At(i);
        if (byte == from[0] || (keepTo && byte == to[0])) {
            const std::size_t asTo = keepTo ? input.MatchAt(i, to) : 0;
            const std::size_t asFrom = input.MatchAt(i, from);
            if (asTo == to.size()) {
                Append(out, to);
                i += to.size();
                continue;
            }
            // A `from` that may be the start of a `to` cut by the end of the data waits, unless the data ends here.
            if (asFrom == from.size() && (end || asTo == 0)) {
                Append(out, to);
                change += std::int64_t(to.size()) - std::int64_t(from.size());
                i += from.size();
                continue;
            }
            // The data ends inside a sequence that the next block may complete.
            if (!end && (asTo != 0 || asFrom != 0) && i + std::max(asTo, asFrom) == size) {
                for (std::size_t k = i; k < size; ++k) rest.push_back(input.At(k));
                break;
            }
        }
        out.push_back(static_cast<typename TOut::value_type>(byte));
        ++i;
    }
    held.swap(rest);
    return change;
}

template std::int64_t ConvertNewlineStream<std::string>(std::string&, const void*, std::size_t, std::string_view,
                                                        std::string_view, bool, std::string&);
template std::int64_t ConvertNewlineStream<std::vector<unsigned char>>(std::string&, const void*, std::size_t,
                                                                       std::string_view, std::string_view, bool,
                                                                       std::vector<unsigned char>&);
