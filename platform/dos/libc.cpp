// DOS backend: the C library functions that the compiler may call.
// g++ emits calls to these four even in freestanding code, for structure
// copies and clears.  Written with string instructions (direction flag
// clear), so that the compiler cannot turn them back into calls to
// themselves.

extern "C" void *memset(void *dest, int value, __SIZE_TYPE__ n)
{
    void *d = dest;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
    return dest;
}

extern "C" void *memcpy(void *dest, const void *src, __SIZE_TYPE__ n)
{
    void *d = dest;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dest;
}

extern "C" void *memmove(void *dest, const void *src, __SIZE_TYPE__ n)
{
    if (dest <= src || static_cast<const char *>(src) + n <= dest) return memcpy(dest, src, n);
    // Overlapping with the destination above: copy from the end down.
    char *d = static_cast<char *>(dest) + n - 1;
    const char *s = static_cast<const char *>(src) + n - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return dest;
}

extern "C" int memcmp(const void *a, const void *b, __SIZE_TYPE__ n)
{
    const unsigned char *p = static_cast<const unsigned char *>(a);
    const unsigned char *q = static_cast<const unsigned char *>(b);
    for (__SIZE_TYPE__ i = 0; i < n; ++i)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}
