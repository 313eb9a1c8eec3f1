// NoCrtString / NoCrtWString: the NUL-terminated strings of the library's no-CRT layer (error texts,
// random numbers, protected blocks). They are datavects whose element count includes the terminating
// zero; an allocation failure is kept in af_, never thrown, and a later append on a failed string is an
// assertion failure. A copy of a failed string is failed too.
#pragma once

#include "sshlib/datavect.h"

#include <cwchar>

template <class Ch>
class NoCrtStringT : public datavect<Ch>
{
public:
    NoCrtStringT() = default;
    NoCrtStringT(const Ch* s) { Append(s); }
    NoCrtStringT(const NoCrtStringT& other) : datavect<Ch>()
    {
        if (other.af_)
            this->af_ = other.af_;
        else
            Append(other);
    }
    NoCrtStringT& operator=(const NoCrtStringT& other)
    {
        if (this == &other)
            return *this;
        this->Resize(0);
        if (other.af_)
            this->af_ = other.af_;
        else
            Append(other);
        return *this;
    }

    // Characters before the terminating zero.
    uint32_t length() const { return this->s_ ? this->s_ - 1 : 0; }
    bool empty() const { return length() == 0; }

    // The text; "" for a string with no elements.
    const Ch* c_str() const
    {
        static const Ch zero = Ch();
        return this->s_ ? this->p_ : &zero;
    }

    // Appends the other string's text. Returns 0, or the failed size (the string keeps its content).
    uint32_t Append(const NoCrtStringT& str)
    {
        SSH_ASSERT_AT(!this->af_ && !str.af_, ".\\NoCrtString", 33, "!af_ && !str.af_");
        return AppendRaw(str.c_str(), str.length());
    }

    uint32_t Append(const Ch* s)
    {
        SSH_ASSERT_AT(!this->af_, ".\\NoCrtString", 16, "!af_");
        if (!s)
            return 0;
        uint32_t n = 0;
        while (s[n] != Ch())
            ++n;
        return AppendRaw(s, n);
    }

    Ch& operator[](uint32_t i)
    {
        SSH_ASSERT_AT(!this->af_ && i < length(), "depends\\sshlib\\NoCrtString", 146, "!af_ && i<length()");
        return this->p_[i];
    }
    const Ch& operator[](uint32_t i) const
    {
        SSH_ASSERT_AT(!this->af_ && i < length(), "depends\\sshlib\\NoCrtString", 150, "!af_ && i<length()");
        return this->p_[i];
    }

private:
    uint32_t AppendRaw(const Ch* s, uint32_t n)
    {
        if (n == 0)
            return 0;
        uint32_t len = length();
        if (this->Reserve(len + n + 1))
            return this->af_;
        std::memmove(this->p_ + len, s, size_t(n) * sizeof(Ch));
        this->s_ = len + n + 1;
        this->p_[len + n] = Ch();
        return 0;
    }
};

using NoCrtString = NoCrtStringT<char>;
using NoCrtWString = NoCrtStringT<wchar_t>;
