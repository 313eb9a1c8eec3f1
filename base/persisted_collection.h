// Persisted record collections: the records of one type kept in one XML file that several
// processes share, and the updater's registration file in which programs enter themselves.
//
// Each process holds the collection in memory, sorted by the records' names. The file belongs to
// no process alone: every change takes a lock on the file across processes (a lock file beside
// it), reads the file again, applies the change to what it read and rewrites the whole file
// atomically before it lets the lock go. So two programs that add entries at the same time both
// keep theirs, and readers never see a half-written file. Within one process the collection's
// lock serialises changes. A file that does not parse reads as empty; before a change replaces
// it, a copy is kept as path + ".broken". A file that is there but cannot be read (its mode, its
// owner) is never written over: changes are refused while it stays so.
//
// Shape of the file: a document element "Items" with one element "Item" per record, in the order
// of the vector that was saved, each holding the record's values. Reading takes every element
// under the document element as one record, whatever its name.
#pragma once

#include "base/sync.h"
#include "base/tstring.h"
#include "base/xml_archive.h"
#include "base/xml_document.h"

#include <algorithm>
#include <typeinfo>
#include <vector>

namespace plib {

// Helpers of the template that do not depend on the record type.
namespace persisted_detail {

    // Holds an exclusive lock (flock) on `path` + ".lock" from construction to destruction; the lock
    // file is created when missing and left in place. IsLocked is false when the lock file could not
    // be opened or locked (GetError says why: its errno; ENOENT where the folder is not made yet).
    // With kChangeWithout the change then goes ahead without the cross-process lock, and the log
    // says so at level 2, once for each reason and state of what stands at the lock's name ("a link
    // stands there"); with kCallerDecides nothing is logged: the caller says what it does instead.
    class CFileLock {
    public:
        enum EWithoutLock { kChangeWithout, kCallerDecides };
        explicit CFileLock(const TString& path, EWithoutLock without = kChangeWithout);
        ~CFileLock();
        CFileLock(const CFileLock&) = delete;
        CFileLock& operator=(const CFileLock&) = delete;
        bool IsLocked() const { return m_Fd >= 0; }
        int GetError() const { return m_Error; }
        // GetError as a log line says it ("a link stands there", else the error's text).
        TString DescribeError() const;

    private:
        int m_Fd = -1;
        int m_Error = 0;
    };

    // Creates the file's folder (0700) when missing and the file itself as an empty file (0600,
    // the user's own: records may name programs to run or hold credentials) when missing; an
    // existing file is never truncated.
    void EnsureEmptyFileExists(const TString& path);
    bool IsEmptyOrMissingFile(const TString& path);
    // "struct " + the demangled name, with every "CPersisted" removed.
    TString MakeTypeName(const std::type_info& type);
    void Log(int level, const TString& text);

} // namespace persisted_detail

// The one way a store that cannot be read whole is kept aside before anything is written in its
// place: its bytes are copied to a new file path + ".broken" (mode 0600), or, where an earlier copy
// (a regular file) of other bytes holds that name, to the first free one of path + ".broken-2",
// "-3" ... (up to 100): an earlier copy is never written over. Anything else at such a name (a
// folder, a link) means that no copy can be kept. The reason is logged at level 4 with the copy's name ("The
// file ... could not be read (reason); a copy is kept as ....broken"); a copy of the same bytes
// already there is kept as it is, unlogged. A path with no bytes to keep (a folder, a FIFO, an empty
// file) gets no copy: true, and the log says so once. False when no copy could be kept (logged too,
// with the reason).
bool KeepBrokenCopy(const TString& path, const TString& errorText);

} // namespace plib

// The base of a persisted record type T (T derives from CBasePersistedObject<T>). T supplies:
//   const plib::TString& GetName() const;              the record's key
//   void Serialize(plib::CXmlArchive& archive);        its values, both directions
//   static plib::TString GetPersistedFilePath();       the file that holds the collection
// and a default constructor and copying.
template <class T> class CBasePersistedObject {
public:
    virtual ~CBasePersistedObject() = default;

    // The collection (a copy), loading it from the file on the first call for the file's path;
    // afterwards the collection in memory is returned as it is. A missing file is created empty
    // (with its folder); an empty or unparsable file gives an empty collection. Sorted by name, one
    // record per name (of several with one name in the file, the first stays).
    static std::vector<T> LoadAll()
    {
        Collection& collection = GetCollection();
        plib::CWriteLocalLock lock(collection.m_Lock);
        EnsureLoaded(collection);
        return collection.m_Records;
    }

    // Writes `records` as the whole file (in their order) and makes them the collection (sorted).
    // False when the file could not be written; the collection is then unchanged.
    static bool SaveAll(const std::vector<T>& records)
    {
        Collection& collection = GetCollection();
        plib::CWriteLocalLock lock(collection.m_Lock);
        EnsureLoaded(collection);
        plib::persisted_detail::CFileLock fileLock(collection.m_Path);
        return SaveAllLocked(collection, records);
    }

    // Adds this record, or replaces the one stored under `oldName` (empty: the record's own name);
    // a different old name renames. False when the new name already belongs to another record
    // (nothing changes), when the file does not parse and no copy of it could be kept (nothing
    // changes), or when the file could not be written (the collection already holds the change).
    bool Save(const plib::TString& oldName = plib::TString()) const
    {
        const T& record = static_cast<const T&>(*this);
        Collection& collection = GetCollection();
        plib::CWriteLocalLock lock(collection.m_Lock);
        EnsureLoaded(collection);
        plib::persisted_detail::CFileLock fileLock(collection.m_Path);
        if (!Reload(collection)) return false;

        plib::TString old = oldName;
        if (old.Length() == 0) {
            old = record.GetName();
            plib::persisted_detail::Log(
                3, plib::TString(L"Saving ") + GetTypeName() + plib::TString(L" ") + record.GetName());
        } else {
            plib::persisted_detail::Log(3,
                plib::TString(L"Renaming ") + GetTypeName() + plib::TString(L" ") + old
                    + plib::TString(L" into ") + record.GetName());
        }
        std::vector<T>& records = collection.m_Records;
        if (!(record.GetName() == old)) {
            auto clash = Find(records, record.GetName());
            if (clash != records.end() && IsSameName(record.GetName(), *clash)) {
                plib::persisted_detail::Log(4,
                    plib::TString(L"Could not rename ") + GetTypeName() + plib::TString(L" ") + old
                        + plib::TString(L" into ") + record.GetName()
                        + plib::TString(L", the new name already exists"));
                return false;
            }
        }
        auto found = Find(records, old);
        if (found != records.end() && IsSameName(old, *found)) {
            *found = record;
            plib::persisted_detail::Log(
                3, GetTypeName() + plib::TString(L" ") + record.GetName() + plib::TString(L" updated"));
        } else {
            records.insert(found, record);
            plib::persisted_detail::Log(
                3, GetTypeName() + plib::TString(L" ") + record.GetName() + plib::TString(L" added"));
        }
        return SaveAllLocked(collection, records);
    }

    // Removes the record of this name. False when there is none (the file is not touched), when the
    // file does not parse and no copy of it could be kept (not touched either), or the file could
    // not be written.
    static bool Remove(const plib::TString& name)
    {
        Collection& collection = GetCollection();
        plib::CWriteLocalLock lock(collection.m_Lock);
        EnsureLoaded(collection);
        plib::persisted_detail::CFileLock fileLock(collection.m_Path);
        if (!Reload(collection)) return false;
        plib::persisted_detail::Log(
            3, plib::TString(L"Removing ") + GetTypeName() + plib::TString(L" ") + name);
        std::vector<T>& records = collection.m_Records;
        auto found = Find(records, name);
        if (found == records.end() || !IsSameName(name, *found)) return false;
        records.erase(found);
        return SaveAllLocked(collection, records);
    }

    // Reads every element `itemName` (a selection pattern; "./*" for every element) under the
    // document element of the file into `records`, each read starting from a default record.
    // False when the file is missing or does not parse; `records` is then empty.
    static bool LoadFile(const plib::TString& path, std::vector<T>& records, const plib::TString& itemName)
    {
        records.clear();
        plib::CXmlDocument document;
        if (!document.LoadFile(path)) return false;
        plib::CXmlArchive archive
            = plib::CXmlArchive::CreateReader(plib::CXmlPosition(document.GetRootNode()));
        SerializeEntries(archive, itemName, records);
        return true;
    }

    // Fills a new document: the document element `rootName`, one `itemName` element per record.
    static void BuildDocument(plib::CXmlDocument& document, std::vector<T>& records,
        const plib::TString& rootName, const plib::TString& itemName)
    {
        plib::CXmlArchive archive
            = plib::CXmlArchive::CreateWriter(plib::CXmlPosition(document.GetOrCreateNode(rootName)));
        SerializeEntries(archive, itemName, records);
    }

    static void SerializeEntries(
        plib::CXmlArchive& archive, const plib::TString& itemName, std::vector<T>& records)
    {
        archive.SerializeVector(
            itemName, records, [](plib::CXmlArchive& ar, T& record) { record.Serialize(ar); });
    }

    // Lower bound of the name in a vector sorted by name.
    static typename std::vector<T>::iterator Find(std::vector<T>& records, const plib::TString& name)
    {
        return std::lower_bound(records.begin(), records.end(), name,
            [](const T& record, const plib::TString& key) { return record.GetName() < key; });
    }

    static bool IsSameName(const plib::TString& name, const T& record) { return record.GetName() == name; }

    static bool CompareConfigEntryNames(const T& left, const T& right)
    {
        return left.GetName() < right.GetName();
    }

    // T's type name for log texts.
    static plib::TString GetTypeName() { return plib::persisted_detail::MakeTypeName(typeid(T)); }

private:
    struct Collection {
        plib::CDualMutex m_Lock;
        std::vector<T> m_Records;
        plib::TString m_Path; // the path last loaded from; empty before the first load
    };

    static Collection& GetCollection()
    {
        static Collection collection;
        return collection;
    }

    // Sorted by name; of several records with one name the first read stays.
    static void SortAndDeduplicate(std::vector<T>& records)
    {
        std::stable_sort(records.begin(), records.end(), CompareConfigEntryNames);
        records.erase(std::unique(records.begin(), records.end(),
                          [](const T& left, const T& right) { return left.GetName() == right.GetName(); }),
            records.end());
    }

    // The file's current content becomes the collection. Called with both locks held. A file that
    // does not parse gives an empty collection; a copy of it is kept beside it (path + ".broken")
    // before any change can replace it. False when such a copy could not be kept, or when the file
    // is there but cannot be read (the collection is then unchanged): no change may then replace
    // the file.
    static bool Reload(Collection& collection)
    {
        // A file that is there but cannot be read leaves the collection as it was: nothing read
        // from it may be written over it (MayWriteOver says which file and why).
        if (!plib::MayWriteOver(collection.m_Path)) return false;
        bool kept = true;
        std::vector<T> records;
        if (!plib::persisted_detail::IsEmptyOrMissingFile(collection.m_Path)) {
            plib::CXmlDocument document;
            if (document.LoadFile(collection.m_Path)) {
                plib::CXmlArchive archive
                    = plib::CXmlArchive::CreateReader(plib::CXmlPosition(document.GetRootNode()));
                SerializeEntries(archive, plib::TString(L"./*"), records);
            } else {
                kept = plib::KeepBrokenCopy(collection.m_Path, document.GetParseErrorText());
            }
        }
        SortAndDeduplicate(records);
        collection.m_Records = std::move(records);
        return kept;
    }

    static void EnsureLoaded(Collection& collection)
    {
        plib::TString path = T::GetPersistedFilePath();
        if (collection.m_Path == path) return;
        if (path.Length() == 0) {
            collection.m_Path = path;
            collection.m_Records.clear();
            return;
        }
        {
            plib::persisted_detail::CFileLock fileLock(path);
            plib::persisted_detail::EnsureEmptyFileExists(path);
            collection.m_Path = path;
            Reload(collection);
        }
    }

    static bool SaveAllLocked(Collection& collection, const std::vector<T>& records)
    {
        plib::persisted_detail::Log(
            3, plib::TString(L"Saving all ") + GetTypeName() + plib::TString(L"s into ") + collection.m_Path);
        std::vector<T> copy = records;
        plib::CXmlDocument document;
        BuildDocument(document, copy, plib::TString(L"Items"), plib::TString(L"Item"));
        if (!document.Save(collection.m_Path)) return false;
        if (&records != &collection.m_Records) collection.m_Records = records;
        std::stable_sort(collection.m_Records.begin(), collection.m_Records.end(), CompareConfigEntryNames);
        return true;
    }
};

// ---- The updater's registration file ----

// One program entered in the updater's registration file.
struct CSkyliftConfigEntry : public CBasePersistedObject<CSkyliftConfigEntry> {
    plib::TString AppName; // the registered program's name, the key
    plib::TString ExeName; // the program's executable path
    plib::TString RSSUrl; // the address of the program's update feed

    const plib::TString& GetName() const { return AppName; }
    void Serialize(plib::CXmlArchive& archive);
    static plib::TString GetPersistedFilePath();
};

// "AppName", "ExeName", "RSSUrl", one text value each, in this order, both directions.
void SerializeSkyliftConfigEntry(plib::CXmlArchive& archive, CSkyliftConfigEntry& entry);

// The registration file: the common application data folder + "/CorvaneUpdater/Config.xml".
plib::TString GetUpdaterConfigPath();
