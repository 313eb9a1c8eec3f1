// NoCrtVector: a vector of owned, heap-allocated elements for the no-CRT layer. Allocation failure is
// kept in af_ (the failed pointer-vector size, or 20 for a failed element object) and returned.
#pragma once

#include "sshlib/datavect.h"

#include <new>

template <class T>
class NoCrtVector
{
public:
    uint32_t af_ = 0;

    NoCrtVector() = default;
    NoCrtVector(const NoCrtVector&) = delete;
    NoCrtVector& operator=(const NoCrtVector&) = delete;
    ~NoCrtVector() { Clear(); }

    // Appends a heap copy of item. Returns 0 or the recorded af_.
    uint32_t PushBack(const T& item)
    {
        SSH_ASSERT_AT(!af_, "depends\\sshlib\\NoCrtVector", 206, "!af_");
        if (m_items.Resize(m_items.s_ + 1)) {
            af_ = m_items.af_;
            m_items.af_ = 0;
            return af_;
        }
        T* copy = new (std::nothrow) T(item);
        if (!copy) {
            m_items.Resize(m_items.s_ - 1);
            af_ = 20;
            return af_;
        }
        m_items.Back() = copy;
        return 0;
    }

    // Frees every element, last first, and empties the vector; also clears af_.
    void Clear()
    {
        af_ = 0;
        m_items.af_ = 0;
        for (uint32_t i = m_items.s_; i > 0; --i) {
            delete m_items.p_[i - 1];
            m_items.p_[i - 1] = nullptr;
        }
        m_items.Resize(0);
    }

    uint32_t Size() const
    {
        SSH_ASSERT_AT(!af_, "depends\\sshlib\\NoCrtVector", 322, "!af_");
        return m_items.Size();
    }
    const T& operator[](uint32_t i) const
    {
        SSH_ASSERT_AT(!af_, "depends\\sshlib\\NoCrtVector", 322, "!af_");
        return *m_items[i];
    }
    T& Back()
    {
        SSH_ASSERT_AT(!af_, "depends\\sshlib\\NoCrtVector", 322, "!af_");
        return *m_items.Back();
    }

private:
    datavect<T*> m_items;
};
