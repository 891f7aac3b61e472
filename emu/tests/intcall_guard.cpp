// INTCALL.COM: intcall through its table of the vectors it serves, and its
// guard for any other vector.  DOS's character output (int 21h) goes
// through; int 10h, which the runtime never calls, is not issued at all (the
// emulator harness would stop the run on it): the registers come back as
// they went in, with carry set.  Prints "guard=ok" and exits 0 when so.
#include "platform/platform.h"

int main()
{
    biosregs r;
    initregs(&r);
    r.ah = 0x02;  // write the character DL
    r.dl = 'x';
    intcall(0x21, &r, &r);

    biosregs in, out;
    initregs(&in);
    in.eax = 0x12345678;
    in.ebx = 0x9ABCDEF0;
    in.esi = 0x0BADF00D;
    __builtin_memset(&out, 0, sizeof out);
    intcall(0x10, &in, &out);
    const bool ok = (out.eflags & X86_EFLAGS_CF) != 0 && out.eax == in.eax && out.ebx == in.ebx &&
                    out.esi == in.esi && out.ds == in.ds;
    printf("\nguard=%s\n", ok ? "ok" : "bad");
    return ok ? 0 : 1;
}
