// plib::CThisWeakPtr: lets an object hand out owning pointers to itself.
//
// The object makes its first owning pointer in its constructor (MakeFirstOwner, with the deleter of
// its choice) and keeps a weak pointer to itself. Its creator takes that first owner out once
// (TakeFirstOwner); every later owning pointer (GetThisPtr) shares the same control block, and so the
// same deleter.
#pragma once

#include <memory>

namespace plib {

template <class T>
class CThisWeakPtr
{
public:
    // An owning pointer to the object; empty once the last owner has gone.
    std::shared_ptr<T> GetThisPtr() const { return m_Self.lock(); }
    std::weak_ptr<T> GetThisWeakPtr() const { return m_Self; }

    // The first owning pointer, handed out once; empty on later calls.
    std::shared_ptr<T> TakeFirstOwner() { return std::move(m_FirstOwner); }

protected:
    CThisWeakPtr() = default;
    CThisWeakPtr(const CThisWeakPtr&) = delete;
    CThisWeakPtr& operator=(const CThisWeakPtr&) = delete;
    ~CThisWeakPtr() = default;

    template <class Deleter>
    void MakeFirstOwner(T* self, Deleter deleter)
    {
        std::shared_ptr<T> owner(self, deleter);
        m_Self = owner;
        m_FirstOwner = std::move(owner);
    }

private:
    std::weak_ptr<T> m_Self;
    std::shared_ptr<T> m_FirstOwner;
};

}  // namespace plib
