// The streaming XML archive: a line-oriented, XML-like format read and written sequentially,
// without a DOM, for the larger saved state (the UI layout file with the saved transfer list).
//
// Format: UTF-16 little-endian code units; the owner writes the byte-order mark FF FE first and
// skips it when reading (WriteByteOrderMark / SkipByteOrderMark). Every line ends with one line
// feed, no carriage return. A container is a line "<name>", its contents, a line "</name>"; a
// leaf value is three lines: "<name>", the value's text (ValueToText), "</name>". Nothing is
// indented and there are no attributes.
//
// Value lines are written as they are, except a value that would not read back as it was
// written: one that holds a line feed or a carriage return, begins with "<", begins or ends with
// a blank or a tab, or begins with the escape mark itself. Such a value is written as the escape
// mark "&!" followed by the text with "&" as "&amp;", "<" as "&lt;", line feed and carriage
// return as "&#10;" and "&#13;", and its leading and trailing blanks and tabs as "&#32;" and
// "&#9;". So a value line never begins with "<" and can never pass for an element line.
//
// Reading: elements are found by scanning forward for the exact line "<name>" at the current
// nesting level; a missing element costs a scan to the end of the enclosing element, after which
// the stream is back where it was, so a record reads its keys in the order in which it writes
// them and keeps its defaults for missing ones.
//
// Damage: every scan checks the shape of what it passes. A closing line must close the element
// opened last (the archive keeps the names of the elements it has entered), an element line is
// "<name>" or "</name>", elements nest at most kMaxNesting deep, an element that was entered ends
// before the stream does, and the stream holds whole UTF-16 units (a stray byte puts the reading
// out of step until the next line feed, whose bytes then show as 00 0A 00: the reading steps back
// in there). What does not fit is damage:
// it is counted and the first one described (GetDamageCount, GetDamage), and the scan goes on as
// well as it can (a closing line closes the open elements above the one it names; a line it cannot
// place is passed over; nesting beyond the limit is counted, not kept). So a record that was read
// while the count stayed the same read whole, and a damaged one can be told apart and dropped.
//
// The archive has no state beyond the shared stream and the direction: copies share the stream
// and its position. One archive, one thread.
#pragma once

#include "base/tstring.h"
#include "base/xml_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace plib {

class CFastXmlArchive;

namespace fast_xml_detail {
    // A record's serialization function: its member Serialize(archive), else a free
    // Serialize(archive, record) found next to the record's type.
    template <class A, class R> void CallSerialize(A& archive, R& record)
    {
        if constexpr (requires { record.Serialize(archive); }) {
            record.Serialize(archive);
        } else {
            Serialize(archive, record);
        }
    }
} // namespace fast_xml_detail

// The grid window's column layout, saved inside an element of the UI layout file. The grid writes
// its columns when the archive writes, inside the element that the caller has opened (or found,
// when reading); the caller closes or skips that element afterwards and ignores the result.
class ISerializableGrid {
public:
    virtual ~ISerializableGrid() = default;
    virtual bool Serialize(CFastXmlArchive& archive) = 0;
};

class CFastXmlArchive {
public:
    // `file` is the shared holder of a stream that the owner opened in binary mode; `writing` is the
    // direction. A null holder or stream makes every write do nothing and every read return false.
    CFastXmlArchive(std::shared_ptr<FILE*> file, bool writing)
        : m_File(std::move(file))
        , m_IsWriting(writing)
    {
    }

    bool IsWriting() const { return m_IsWriting; }
    // The shared holder of the stream (a reader that needs a stream of its own reopens it).
    const std::shared_ptr<FILE*>& GetFile() const { return m_File; }
    bool IsReading() const { return !m_IsWriting; }

    // Writing: the opening line, true. Reading: FindElement.
    bool BeginElement(const TString& name);
    // Writing: the closing line. Reading: SkipElement.
    void EndElement(const TString& name);

    // Reading: scans forward for the element `name` ("*": any element line) inside the current
    // element. Found: true, the stream stands after its opening line. Not found (the enclosing
    // element or the stream ended first): false, and the stream is back where it was.
    bool FindElement(const TString& name);
    // Reading: consumes the rest of the current element up to and including its closing line.
    void SkipElement();

    // Reading: how many times damage was met so far (see the format above), and the first damage
    // in words ("at byte 212: </Server> closes <Name>"); empty while there was none.
    std::size_t GetDamageCount() const { return m_DamageCount; }
    const TString& GetDamage() const { return m_Damage; }
    // Reading, after the top element: anything but blank lines up to the end is damage.
    void CheckEnd();
    // Reading: a damaged element that SerializeWholeObject looked at ended the reading; every later
    // read and scan finds nothing (as at the end of the stream).
    bool IsStopped() const { return m_Stopped; }
    // The deepest nesting the format is read with.
    static constexpr std::size_t kMaxNesting = 64;

    // Writing: one leaf value, "<name>", the value's text (escaped when needed), "</name>".
    template <class T> void Write(const T& value, const TString& name)
    {
        WriteLeaf(name, ValueToText(value));
    }

    // Reading: finds the leaf, reads its value line, converts it (a plain value trimmed of blanks,
    // tabs and line ends first; TextToValue) and consumes the rest of the leaf. False when the leaf
    // is missing or the stream ends before its value; the value is then unchanged.
    template <class T> bool Read(const TString& name, T& value)
    {
        TString text;
        if (!ReadLeaf(name, text)) return false;
        TextToValue(text, value);
        return true;
    }

    // Both directions: Write when writing (true), Read when reading.
    template <class T> bool Serialize(const TString& name, T& value)
    {
        if (m_IsWriting) {
            Write(value, name);
            return true;
        }
        return Read(name, value);
    }

    // A nested record: writing, the opening line, the record's function, the closing line;
    // reading, FindElement (absent: the record is left as it is), the record's function, then
    // SkipElement. The record's function is `serialize(archive, record)`, or without it the
    // record's member `Serialize(archive)` or a free `Serialize(archive, record)`. True when
    // writing, and when reading found the element.
    template <class R, class Fn> bool SerializeObject(const TString& name, R& record, Fn serialize)
    {
        if (m_IsWriting) {
            BeginElement(name);
            serialize(*this, record);
            EndElement(name);
            return true;
        }
        if (!FindElement(name)) return false;
        serialize(*this, record);
        SkipElement();
        return true;
    }

    template <class R> bool SerializeObject(const TString& name, R& record)
    {
        return SerializeObject(name, record,
            [](CFastXmlArchive& archive, R& item) { fast_xml_detail::CallSerialize(archive, item); });
    }

    // SerializeObject, except that reading runs the record's function only on an element that
    // reads whole: the element is looked at to its end first; when damage shows in it, the record
    // keeps what it had (false) and the reading stops at that first damage (IsStopped), so that a
    // long damaged element costs no more than the lines up to its damage.
    template <class R, class Fn> bool SerializeWholeObject(const TString& name, R& record, Fn serialize)
    {
        if (m_IsWriting) return SerializeObject(name, record, serialize);
        if (!FindElement(name)) return false;
        if (!IsRestWhole()) return false;
        serialize(*this, record);
        SkipElement();
        return true;
    }

    // A list of records, one element of `name` per record in order. Reading clears the list and
    // reads every following element of the name inside the current element, each into a
    // default-constructed record.
    template <class R, class Fn>
    void SerializeVector(const TString& name, std::vector<R>& records, Fn serialize)
    {
        if (m_IsWriting) {
            for (R& record : records) {
                BeginElement(name);
                serialize(*this, record);
                EndElement(name);
            }
            return;
        }
        records.clear();
        while (FindElement(name)) {
            R record {};
            serialize(*this, record);
            SkipElement();
            records.push_back(std::move(record));
        }
    }

    template <class R> void SerializeVector(const TString& name, std::vector<R>& records)
    {
        SerializeVector(name, records,
            [](CFastXmlArchive& archive, R& item) { fast_xml_detail::CallSerialize(archive, item); });
    }

    // The owner's part of the format: the byte-order mark at the start of a file.
    static bool WriteByteOrderMark(FILE* file);
    // Skips FF FE at the current position when it is there; otherwise leaves the position alone.
    static void SkipByteOrderMark(FILE* file);

    // The value line for a value's text, and the text for a value line (see the format above).
    static TString EncodeValueLine(const TString& text);
    static TString DecodeValueLine(const TString& line);

private:
    FILE* Stream() const { return m_File ? *m_File : nullptr; }
    void WriteLeaf(const TString& name, const TString& text);
    bool ReadLeaf(const TString& name, TString& text);
    void WriteText(const TString& text);
    bool ReadLine(TString& line);
    enum class EScan { Found, Closed, StreamEnded };
    EScan ScanForElement(const TString& name);
    // Reading, inside an element just entered: whether the rest of it reads whole. Whole: the
    // stream is back where it was, true. Damaged: the reading stops at the first damage, false.
    bool IsRestWhole();
    void NoteDamage(const TString& what);

    std::shared_ptr<FILE*> m_File;
    bool m_IsWriting;
    // Reading: the names of the elements entered and not yet left, outermost first.
    std::vector<std::wstring> m_Open;
    std::size_t m_DamageCount = 0;
    TString m_Damage;
    std::size_t m_LastLineBytes = 0;  // the bytes of the line read last
    bool m_StopAtDamage = false;      // IsRestWhole looks: the first damage stops the reading
    bool m_Stopped = false;
    // The last line the scan read opened an element: a value line may follow (a leaf's value).
    bool m_AfterOpening = false;
};

// The serializer that owners create and hand to the records' serialization functions: the archive
// itself, held by its owners in a reference-counted pointer.
template <class Archive> class CSerializer : public Archive {
public:
    using Archive::Archive;
};

} // namespace plib
