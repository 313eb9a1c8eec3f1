// datavect: the SSH library's growable vector for key material, packets, addresses and the no-CRT
// strings. It never throws for want of memory: a failed allocation is recorded in af_ (the byte size
// that could not be allocated) and returned; the container keeps its content. While af_ is set every
// checked operation is an assertion failure (see ssh_assert.h); Resize(0) is the way back to good.
// An optional wipe callback sees every piece of memory before it is released or dropped.
// Elements must be trivially copyable. Not locked: one owner thread at a time.
#pragma once

#include "sshlib/ssh_assert.h"

#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

using DataVectWipeFn = void (*)(void* p, size_t byteCount);

template <class T>
class datavect
{
    static_assert(std::is_trivially_copyable_v<T>, "datavect holds trivially copyable elements");
    static constexpr const char* kFile = "depends\\sshlib\\datavect";

public:
    uint32_t af_ = 0;
    T* p_ = nullptr;
    uint32_t s_ = 0;

    datavect() = default;
    datavect(const datavect& other) { *this = other; }
    ~datavect()
    {
        if (p_) {
            if (m_wipe)
                m_wipe(p_, size_t(m_capacity) * sizeof(T));
            std::free(p_);
        }
    }

    // A failed target stays unchanged; a failed source makes the target failed with its af_.
    datavect& operator=(const datavect& other)
    {
        if (this == &other || af_)
            return *this;
        if (other.af_) {
            af_ = other.af_;
            return *this;
        }
        T* fresh = nullptr;
        if (other.s_) {
            fresh = static_cast<T*>(std::malloc(size_t(other.s_) * sizeof(T)));
            if (!fresh) {
                af_ = uint32_t(size_t(other.s_) * sizeof(T));
                return *this;
            }
            std::memcpy(fresh, other.p_, size_t(other.s_) * sizeof(T));
        }
        ReleaseBuffer();
        p_ = fresh;
        s_ = other.s_;
        m_capacity = other.s_;
        m_wipe = other.m_wipe;
        return *this;
    }

    uint32_t Capacity() const { return m_capacity; }
    void SetWipeCallback(DataVectWipeFn fn) { m_wipe = fn; }
    DataVectWipeFn WipeCallback() const { return m_wipe; }

    // Grows the capacity to at least n elements. Returns 0, or af_ when the allocation failed.
    uint32_t Reserve(uint32_t n)
    {
        SSH_ASSERT_AT(!af_, kFile, 87, "!af_");
        if (m_capacity >= n)
            return 0;
        size_t bytes = size_t(n) * sizeof(T);
        T* fresh = bytes > UINT32_MAX ? nullptr : static_cast<T*>(std::malloc(bytes));
        if (!fresh) {
            af_ = bytes > UINT32_MAX ? UINT32_MAX : uint32_t(bytes);
            return af_;
        }
        uint32_t used = s_;
        if (used)
            std::memcpy(fresh, p_, size_t(used) * sizeof(T));
        ReleaseBuffer();
        p_ = fresh;
        s_ = used;
        m_capacity = n;
        return 0;
    }

    // Resize(0) also clears af_. New elements are zero. Returns 0 or af_.
    uint32_t Resize(uint32_t n)
    {
        if (n == 0)
            af_ = 0;
        SSH_ASSERT_AT(!af_, kFile, 111, "!af_");
        if (n > m_capacity) {
            if (Reserve(n))
                return af_;
        }
        if (n > s_) {
            std::memset(static_cast<void*>(p_ + s_), 0, size_t(n - s_) * sizeof(T));
        } else if (n < s_ && m_wipe) {
            m_wipe(p_ + n, size_t(m_capacity - n) * sizeof(T));
        }
        s_ = n;
        return 0;
    }

    // Appends n elements; grows to 2 x (capacity + n) when they do not fit. Returns 0 or af_.
    uint32_t Append(const T* src, uint32_t n)
    {
        SSH_ASSERT_AT(!af_, kFile, 203, "!af_");
        if (uint64_t(s_) + n > m_capacity) {
            uint64_t want = 2 * (uint64_t(m_capacity) + n);
            if (want > UINT32_MAX)
                want = UINT32_MAX;
            if (Reserve(uint32_t(want)))
                return af_;
        }
        if (n)
            std::memcpy(p_ + s_, src, size_t(n) * sizeof(T));
        s_ += n;
        return 0;
    }

    // Inserts [first, last) before where. Returns the insert position in the (possibly new) buffer,
    // null when the growth failed.
    T* Insert(T* where, const T* first, const T* last)
    {
        SSH_ASSERT_AT(!af_, kFile, 242, "!af_");
        SSH_ASSERT_AT((where >= p_) && (where <= p_ + s_), kFile, 243, "(where >= p_) && (where <= p_ + s_)");
        std::ptrdiff_t count = last - first;
        SSH_ASSERT_AT(count >= 0, kFile, 246, "count >= 0");
        T* pos = OpenGap(where, uint32_t(count));
        if (pos && count)
            std::memmove(pos, first, size_t(count) * sizeof(T));
        return pos;
    }

    T* Insert(T* where, uint32_t n, const T& value)
    {
        SSH_ASSERT_AT(!af_, kFile, 242, "!af_");
        SSH_ASSERT_AT((where >= p_) && (where <= p_ + s_), kFile, 243, "(where >= p_) && (where <= p_ + s_)");
        T copy = value;  // value may live inside this vector
        T* pos = OpenGap(where, n);
        if (pos)
            for (uint32_t i = 0; i < n; ++i)
                pos[i] = copy;
        return pos;
    }

    // Removes [p1, p2); the vacated tail goes through the wipe callback. Returns p1.
    T* Erase(T* p1, T* p2)
    {
        SSH_ASSERT_AT(!af_, kFile, 282, "!af_");
        SSH_ASSERT_AT((p1 >= p_) && (p1 <= p_ + s_), kFile, 283, "(p1 >= p_) && (p1 <= p_ + s_)");
        SSH_ASSERT_AT((p2 >= p1) && (p2 <= p_ + s_), kFile, 284, "(p2 >= p1) && (p2 <= p_ + s_)");
        uint32_t n = uint32_t(p2 - p1);
        if (n == 0)
            return p1;
        std::memmove(p1, p2, size_t((p_ + s_) - p2) * sizeof(T));
        s_ -= n;
        if (m_wipe)
            m_wipe(p_ + s_, size_t(n) * sizeof(T));
        return p1;
    }

    T* Begin() { SSH_ASSERT_AT(!af_, kFile, 318, "!af_"); return p_; }
    T* Data() { SSH_ASSERT_AT(!af_, kFile, 320, "!af_"); return p_; }
    const T* Data() const { SSH_ASSERT_AT(!af_, kFile, 321, "!af_"); return p_; }
    uint32_t Size() const { SSH_ASSERT_AT(!af_, kFile, 326, "!af_"); return s_; }
    T& operator[](uint32_t i) { SSH_ASSERT_AT(!af_ && i < s_, kFile, 332, "!af_ && i<s_"); return p_[i]; }
    T& Back() { SSH_ASSERT_AT(!af_ && s_ > 0, kFile, 334, "!af_ && i<s_"); return p_[s_ - 1]; }
    const T& operator[](uint32_t i) const { SSH_ASSERT_AT(!af_ && i < s_, kFile, 335, "!af_ && i<s_"); return p_[i]; }

private:
    T* OpenGap(T* where, uint32_t n)
    {
        size_t offset = size_t(where - p_);
        uint32_t oldSize = s_;
        if (Resize(s_ + n))
            return nullptr;
        T* pos = p_ + offset;
        std::memmove(pos + n, pos, size_t(oldSize - offset) * sizeof(T));
        return pos;
    }

    void ReleaseBuffer()
    {
        if (p_) {
            if (m_wipe)
                m_wipe(p_, size_t(m_capacity) * sizeof(T));
            std::free(p_);
        }
        p_ = nullptr;
        s_ = 0;
        m_capacity = 0;
    }

    uint32_t m_capacity = 0;
    DataVectWipeFn m_wipe = nullptr;
};

// Zero-fills the used elements of a vector (last first) without changing its size.
template <class T>
void Wipe(datavect<T>& v)
{
    if (v.af_ || !v.p_)
        return;
    volatile unsigned char* b = reinterpret_cast<volatile unsigned char*>(v.p_);
    for (size_t i = size_t(v.s_) * sizeof(T); i > 0; --i)
        b[i - 1] = 0;
}

// Zero-fills and empties a vector (also leaves the failed state).
template <class T>
void WipeAndClear(datavect<T>& v)
{
    Wipe(v);
    v.Resize(0);
}

// The library's owning pointer: deletes the object when it owns it (array delete when told so).
template <class T>
class OwningPtr
{
public:
    OwningPtr() = default;
    OwningPtr(T* p, bool owns = true, bool array = false) : m_p(p), m_owns(owns), m_array(array) {}
    OwningPtr(const OwningPtr&) = delete;
    OwningPtr& operator=(const OwningPtr&) = delete;
    ~OwningPtr() { Reset(); }

    void Reset(T* p = nullptr, bool owns = true, bool array = false)
    {
        if (m_p && m_owns) {
            if (m_array)
                delete[] m_p;
            else
                delete m_p;
        }
        m_p = p;
        m_owns = owns;
        m_array = array;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    bool Owns() const { return m_owns; }

private:
    T* m_p = nullptr;
    bool m_owns = false;
    bool m_array = false;
};
