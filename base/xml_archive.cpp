// The document archive and the text forms of values.
#include "base/xml_archive.h"

#include <cctype>

#include <charconv>
#include <locale>
#include <sstream>
#include <string>

namespace plib {

namespace {

    // A formatted wide stream extraction of T in the classic locale: leading white space skipped,
    // reading stops where the number ends, the rest ignored. False when nothing could be read.
    template <class T> bool ParseNumber(const TString& text, T& value)
    {
        if (text.Length() == 0) {
            value = T {};
            return true;
        }
        std::wistringstream in(text.ToStdWString());
        in.imbue(std::locale::classic());
        T parsed {};
        in >> parsed;
        if (in.fail()) return false;
        value = parsed;
        return true;
    }

} // namespace

TString ValueToText(const TString& value)
{
    return value;
}

TString ValueToTextSigned(long long value)
{
    return TString::FromInt64(value);
}

TString ValueToTextUnsigned(unsigned long long value)
{
    return TString(std::to_wstring(value));
}

TString ValueToText(double value)
{
    char buffer[128];
    auto [end, error]
        = std::to_chars(buffer, buffer + sizeof(buffer) - 1, value, std::chars_format::fixed, 6);
    if (error != std::errc()) return TString();
    return TString(std::wstring(buffer, end));
}

bool TextToValue(const TString& text, TString& value)
{
    value = text;
    return true;
}

bool TextToValue(const TString& text, double& value)
{
    return ParseNumber(text, value);
}
bool TextToValue(const TString& text, int& value)
{
    return ParseNumber(text, value);
}
bool TextToValue(const TString& text, unsigned int& value)
{
    return ParseNumber(text, value);
}
bool TextToValue(const TString& text, long& value)
{
    return ParseNumber(text, value);
}
bool TextToValue(const TString& text, unsigned long& value)
{
    return ParseNumber(text, value);
}
bool TextToValue(const TString& text, long long& value)
{
    return ParseNumber(text, value);
}
bool TextToValue(const TString& text, unsigned long long& value)
{
    return ParseNumber(text, value);
}

bool TextToValue(const TString& text, bool& value)
{
    // A number: 0 is false, 1 true; anything else leaves the value as it was.
    long long number = 0;
    if (!ParseNumber(text, number) || (number != 0 && number != 1)) return false;
    value = number == 1;
    return true;
}

// ---- CXmlArchive ----

namespace {

// A path of one step among the children: "*" or "./*" (any element), or an element's name. Empty
// for any other path.
std::string OneStepName(const TString& path)
{
    if (path == TString(L"*") || path == TString(L"./*")) return "*";
    const std::string name = path.ToUtf8();
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '-' || name[0] == '.') return {};
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return {};
    return name;
}

} // namespace

CXmlNode CXmlArchive::SelectNext(const TString& name)
{
    if (m_Position.m_Levels.empty()) m_Position.m_Levels.emplace_back();
    CXmlPosition::SRead& read = m_Position.m_Levels.back()[name];
    const int index = read.count++;
    const std::string step = OneStepName(name);
    const pugi::xml_node parent = m_Position.m_Node.GetPugiNode();
    if (!step.empty() && parent && (index == 0 || read.last)) {
        // The first element, or the one after the last one read, found from there: a path with its
        // position would be compiled and walk every element before it again, for every record of a
        // long list.
        for (pugi::xml_node next = index == 0 ? parent.first_child() : read.last.next_sibling(); next;
             next = next.next_sibling()) {
            if (next.type() == pugi::node_element && (step == "*" || step == next.name())) {
                read.last = next;
                return CXmlNode(m_Position.m_Node.GetDocument(), next);
            }
        }
        read.last = pugi::xml_node();
        return CXmlNode(m_Position.m_Node.GetDocument(), pugi::xml_node());
    }
    CXmlNode found = m_Position.m_Node.SelectNode(name + TString(L"[") + TString::FromInt64(index) + TString(L"]"));
    read.last = step.empty() ? pugi::xml_node() : found.GetPugiNode();
    return found;
}

void CXmlArchive::Serialize(const TString& name, std::vector<TString>& values)
{
    if (m_IsWriting) {
        for (const TString& value : values)
            Write(name, value);
        return;
    }
    values.clear();
    TString value;
    while (Read(name, value))
        values.push_back(value);
}

bool CXmlArchive::BeginElement(const TString& name)
{
    if (!m_IsWriting) return EnterElement(name);
    CXmlNode element = m_Position.m_Node.AppendElement(name);
    if (!element.IsValid()) return false;
    m_Position.m_Node = element;
    return true;
}

void CXmlArchive::EndElement()
{
    if (!m_IsWriting) {
        LeaveElement();
        return;
    }
    m_Position.m_Node = m_Position.m_Node.GetParent();
}

bool CXmlArchive::EnterElement(const TString& name)
{
    CXmlNode element = SelectNext(name);
    if (!element.IsValid()) return false;
    m_Position.m_Node = element;
    m_Position.m_Levels.emplace_back();
    return true;
}

void CXmlArchive::LeaveElement()
{
    m_Position.m_Node = m_Position.m_Node.GetParent();
    if (!m_Position.m_Levels.empty()) m_Position.m_Levels.pop_back();
}

// ---- Whole files ----

bool SaveXmlFile(const TString& path, const TString& rootName,
    const std::function<void(CXmlArchive&)>& serialize, unsigned newFileMode)
{
    CXmlDocument document;
    CXmlNode root = document.GetOrCreateNode(rootName);
    if (!root.IsValid()) return false;
    CXmlArchive archive = CXmlArchive::CreateWriter(CXmlPosition(root));
    serialize(archive);
    return document.Save(path, newFileMode);
}

bool LoadXmlFile(const TString& path, const std::function<void(CXmlArchive&)>& serialize, TString* errorText)
{
    CXmlDocument document;
    if (!document.LoadFileAndReport(path)) {
        if (errorText) *errorText = document.GetParseErrorText();
        return false;
    }
    CXmlArchive archive = CXmlArchive::CreateReader(CXmlPosition(document.GetRootNode()));
    serialize(archive);
    if (errorText) *errorText = TString();
    return true;
}

} // namespace plib
