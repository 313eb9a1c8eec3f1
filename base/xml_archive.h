// The document archive: one serialization function per record type names the record's values in a
// fixed order, and the same function writes (appends child elements) or reads (looks them up by
// name and per-name index) as the archive's direction says. Readers start from the record's
// defaults: a missing element leaves its value as it was.
//
// Also the text forms of values (ValueToText / TextToValue), shared with the streaming archive.
#pragma once

#include "base/tstring.h"
#include "base/xml_document.h"

#include <concepts>
#include <functional>
#include <map>
#include <type_traits>
#include <vector>

namespace plib {

// ---- Value text forms ----
//
// TString: the text itself. Integers: decimal ("-1"; an unsigned 32-bit field holding -1 is
// "4294967295"). bool: "1" / "0". double: six decimals as printf "%f" gives them, independent of
// the locale. Reading a number: an empty text gives 0 (false, 0.0); otherwise leading white space
// is skipped, the number is read as far as it goes and the rest ignored; when no number can be
// read the target keeps its value (the result is then false).

TString ValueToText(const TString& value);
TString ValueToText(double value);
TString ValueToTextSigned(long long value);
TString ValueToTextUnsigned(unsigned long long value);

template <std::integral T> TString ValueToText(T value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return TString(value ? L"1" : L"0");
    } else if constexpr (std::is_signed_v<T>) {
        return ValueToTextSigned(value);
    } else {
        return ValueToTextUnsigned(value);
    }
}

bool TextToValue(const TString& text, TString& value);
bool TextToValue(const TString& text, double& value);
bool TextToValue(const TString& text, bool& value);
bool TextToValue(const TString& text, int& value);
bool TextToValue(const TString& text, unsigned int& value);
bool TextToValue(const TString& text, long& value);
bool TextToValue(const TString& text, unsigned long& value);
bool TextToValue(const TString& text, long long& value);
bool TextToValue(const TString& text, unsigned long long& value);

// ---- Position ----

// A node and a stack of levels; each level counts, per element name, how many elements of that
// name have been asked for at that level. A new position holds one empty level.
class CXmlPosition {
public:
    explicit CXmlPosition(const CXmlNode& node)
        : m_Node(node)
        , m_Levels(1)
    {
    }

    CXmlNode m_Node;
    // Per level entered, by name: how many elements of that name were read, and the last one.
    struct SRead {
        int count = 0;
        pugi::xml_node last;
    };
    std::vector<std::map<TString, SRead>> m_Levels;
};

// ---- Archive ----

class CXmlArchive {
public:
    static CXmlArchive CreateReader(const CXmlPosition& position) { return CXmlArchive(position, false); }
    static CXmlArchive CreateWriter(const CXmlPosition& position) { return CXmlArchive(position, true); }

    bool IsWriting() const { return m_IsWriting; }
    bool IsReading() const { return !m_IsWriting; }
    // The node that values are read from or written under.
    const CXmlNode& GetCurrentNode() const { return m_Position.m_Node; }

    // Writing: appends a child element `name` holding the value's text.
    template <class T> void Write(const TString& name, const T& value)
    {
        m_Position.m_Node.AppendElement(name, ValueToText(value));
    }

    // Reading: the next element of `name` at this level (the first, then the second on the next
    // call, and so on; the count advances whether or not it is found). False when there is none;
    // the value is then unchanged. `name` may be a selection pattern ("./*": any child element).
    template <class T> bool Read(const TString& name, T& value)
    {
        CXmlNode node = SelectNext(name);
        if (!node.IsValid()) return false;
        TextToValue(node.GetText(), value);
        return true;
    }

    // Both directions: Write when writing (true), Read when reading.
    template <class T> bool Serialize(const TString& name, T& value)
    {
        if (m_IsWriting) {
            Write(name, value);
            return true;
        }
        return Read(name, value);
    }

    // A list of strings as repeated elements of one name. Reading clears the list first.
    void Serialize(const TString& name, std::vector<TString>& values);

    // Nested record. Writing: appends the element and makes it current (true). Reading: enters the
    // next element of the name (as Read counts them); false when there is none, and then the caller
    // does not call EndElement.
    bool BeginElement(const TString& name);
    void EndElement();
    bool EnterElement(const TString& name);
    void LeaveElement();

    // A list of records as repeated elements of one name; `serialize(archive, record)` is the
    // record's serialization function. Reading clears the list and reads every element of the name,
    // each into a default-constructed record.
    template <class R, class Fn>
    void SerializeVector(const TString& name, std::vector<R>& records, Fn serialize)
    {
        if (m_IsWriting) {
            for (R& record : records) {
                BeginElement(name);
                serialize(*this, record);
                EndElement();
            }
            return;
        }
        records.clear();
        while (EnterElement(name)) {
            R record {};
            serialize(*this, record);
            LeaveElement();
            records.push_back(std::move(record));
        }
    }

private:
    CXmlArchive(const CXmlPosition& position, bool writing)
        : m_Position(position)
        , m_IsWriting(writing)
    {
    }
    CXmlNode SelectNext(const TString& name);

    CXmlPosition m_Position;
    bool m_IsWriting;
};

// Writes a record as the file at `path`: a new document with the root element `rootName`, the
// record's serialization function through a writing archive, then CXmlDocument::Save (atomic).
// False when the file could not be written; the old file is then untouched.
bool SaveXmlFile(const TString& path, const TString& rootName,
    const std::function<void(CXmlArchive&)>& serialize, unsigned newFileMode = 0);

// Reads a record from the file at `path` through a reading archive over its document element,
// whatever that element's name. False when the file is missing or not well formed; the record is
// then not touched, and `errorText` (when given) receives the reason.
bool LoadXmlFile(
    const TString& path, const std::function<void(CXmlArchive&)>& serialize, TString* errorText = nullptr);

} // namespace plib
