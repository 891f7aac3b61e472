/* The boot loader of pcrun's disk image: it turns the PC that SeaBIOS has
 * just booted into the little of DOS that our .COM programs need, runs one
 * program, and reports how the program left the PC.
 *
 * The image (pc/image.cpp builds it):
 *   sector 0          this loader's first sector (the BIOS loads it at 7C00h)
 *   sectors 1..L-1    the rest of the loader; its first bytes are the
 *                     parameter block (struct LoaderParams in pc/image.h)
 *   sectors L..       the .COM, loaded at PSP:0100h
 *
 * What the loader does, in order:
 *   1. reads the rest of itself and the program with the BIOS's extended
 *      disk read (int 13h, AH = 42h) from the boot drive;
 *   2. takes the PC's state: the two 8259A masks (21h, A1h), port 61h and a
 *      copy of the whole interrupt vector table;
 *   3. hooks int 20h and int 21h, builds the program segment prefix
 *      (int 20h at 0, top of memory at 2, the command tail at 80h) and
 *      enters the program at PSP:0100h with CS = DS = ES = SS = PSP,
 *      SP = FFFEh and a zero word on the stack (a near ret ends at int 20h);
 *   4. serves int 21h AH = 02h, 09h, 0Bh, 25h, 35h, 40h and 4Ch (and int
 *      20h; 0Bh, check input status, answers AL = 00h); at 02h, 09h, 40h
 *      and 0Bh a Ctrl-C in the BIOS's keyboard buffer is DOS's break
 *      (dos_break);
 *      every other DOS function ends the run with a report of it;
 *   5. at the end, takes the state again, puts its own int 20h/21h hooks
 *      back and, as DOS does from the PSP, vectors 22h-24h, and reports the masks, port 61h and every vector that differs
 *      from the copy; then the program's status leaves through QEMU's exit
 *      device.
 * Everything else (int 10h-1Ah, the timer, the keyboard, the PCI BIOS) is
 * SeaBIOS's, untouched.
 *
 * Output: the program's text goes to the debug console port (E9h) byte for
 * byte; the loader's own lines go there too, each starting with the byte
 * 01h (no program writes it), so the runner can tell them apart:
 *   ^Astart masks=MMSS port61=PP
 *   ^Aend status=NN masks=MMSS port61=PP
 *   ^Avector NN AAAA:BBBB -> CCCC:DDDD      (one per changed vector)
 *   ^Adone
 *   ^Aunsupported int21 ax=XXXX at CCCC:IIII
 *   ^Adisk error ah=XX
 * then the status byte NN is written to the exit device (QEMU exits with
 * 2 * NN + 1).  A run that never gets there ends by the runner's time limit.
 */

    .code16

DEBUG_PORT      = 0xE9
EXIT_PORT       = 0xF4
PIC_MASTER_MASK = 0x21
PIC_SLAVE_MASK  = 0xA1
PORT_61         = 0x61

PSP_SEGMENT     = 0x1000        /* linear 10000h: far from the BIOS's areas */
COM_OFFSET      = 0x100
IVT_COPY        = 0x0600        /* linear: the vector table's copy (1 KB) */
TOP_OF_MEMORY   = 0xA000        /* PSP word 2: first segment beyond the program */
LOADER_STACK    = 0x7C00

STATUS_UNSUPPORTED = 0xFD       /* an int 21h function the loader does not serve */
STATUS_DISK_ERROR  = 0xFE

LINE_MARK       = 0x01

    .section .text.boot, "ax", @progbits
    .globl _start
_start:
    cli
    xorw    %ax, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    movw    $LOADER_STACK, %sp
    ljmp    $0, $1f                 /* CS:IP may have come as 07C0:0000 */
1:  sti
    cld
    movb    %dl, boot_drive

    /* The rest of the loader, behind this sector. */
    movw    $__loader_sectors - 1, dap_count
    movw    $0x7E00, dap_offset
    movw    $0, dap_segment
    movl    $1, dap_lba
    call    disk_read
    jmp     stage2

/* One extended read of dap_count sectors; a failure ends the run. */
disk_read:
    movw    $dap, %si
    movb    boot_drive, %dl
    movb    $0x42, %ah
    int     $0x13
    jc      disk_error
    ret
disk_error:
    movb    %ah, %bl
    movw    $msg_disk_error, %si
    call    puts
    movb    %bl, %al
    call    put_hex8
    call    newline
    movb    $STATUS_DISK_ERROR, %al
    jmp     leave_qemu

/* Text at DS:SI to the debug port, up to its NUL. */
puts:
    lodsb
    testb   %al, %al
    jz      1f
    outb    %al, $DEBUG_PORT
    jmp     puts
1:  ret

newline:
    movb    $'\n', %al
    outb    %al, $DEBUG_PORT
    ret

put_hex16:                          /* AX */
    xchgb   %al, %ah
    call    put_hex8
    xchgb   %al, %ah
put_hex8:                           /* AL */
    pushw   %ax
    shrb    $4, %al
    call    put_nibble
    popw    %ax
    pushw   %ax
    call    put_nibble
    popw    %ax
    ret
put_nibble:
    andb    $0x0F, %al
    addb    $'0', %al
    cmpb    $'9', %al
    jbe     1f
    addb    $'A' - '9' - 1, %al
1:  outb    %al, $DEBUG_PORT
    ret

/* The loader's status leaves through QEMU's exit device; nothing follows. */
leave_qemu:
    outb    %al, $EXIT_PORT
    cli
2:  hlt
    jmp     2b

boot_drive:     .byte 0
    .balign 4
dap:            .byte 16, 0
dap_count:      .word 0
dap_offset:     .word 0
dap_segment:    .word 0
dap_lba:        .long 0, 0
msg_disk_error: .byte LINE_MARK
                .asciz "disk error ah="

    .org 510
    .byte 0x55, 0xAA

/* --- sector 1: the parameter block, then the rest ------------------------ */
    .section .text.params, "a", @progbits
params:
params_magic:       .ascii "PCRUNPRM"
params_com_sectors: .word 0
params_com_bytes:   .word 0
params_tail_length: .byte 0
params_tail:        .fill 127, 1, 0x0D

    .section .text.main, "ax", @progbits
stage2:
    /* The program, at PSP:0100h, 32 sectors (16 KB) a read. */
    movw    params_com_sectors, %cx
    movw    $__loader_sectors, %ax
    movw    %ax, dap_lba
    movw    $PSP_SEGMENT + COM_OFFSET / 16, dap_segment
    movw    $0, dap_offset
1:  jcxz    2f
    movw    $32, %ax
    cmpw    %ax, %cx
    jae     3f
    movw    %cx, %ax
3:  movw    %ax, dap_count
    pushw   %cx
    pushw   %ax
    call    disk_read
    popw    %ax
    popw    %cx
    subw    %ax, %cx
    addw    %ax, dap_lba
    shlw    $5, %ax                 /* sectors to paragraphs */
    addw    %ax, dap_segment
    jmp     1b
2:
    /* The PC as the program finds it. */
    cli
    inb     $PIC_MASTER_MASK, %al
    movb    %al, start_master
    inb     $PIC_SLAVE_MASK, %al
    movb    %al, start_slave
    inb     $PORT_61, %al
    movb    %al, start_61
    xorw    %si, %si
    movw    $IVT_COPY, %di
    movw    $512, %cx
    rep movsw
    /* Our two DOS vectors. */
    movw    $int20, 0x20 * 4
    movw    %cs, 0x20 * 4 + 2
    movw    $int21, 0x21 * 4
    movw    %cs, 0x21 * 4 + 2
    sti

    /* The program segment prefix. */
    movw    $PSP_SEGMENT, %ax
    movw    %ax, %es
    xorw    %di, %di
    xorw    %ax, %ax
    movw    $COM_OFFSET / 2, %cx
    rep stosw
    movw    $0x20CD, %es:0          /* int 20h */
    movw    $TOP_OF_MEMORY, %es:2
    movl    IVT_COPY + 0x22 * 4, %eax   /* the vectors DOS restores at the end */
    movl    %eax, %es:0x0A
    movl    IVT_COPY + 0x23 * 4, %eax
    movl    %eax, %es:0x0E
    movl    IVT_COPY + 0x24 * 4, %eax
    movl    %eax, %es:0x12
    movb    params_tail_length, %al
    movb    %al, %es:0x80
    movw    $params_tail, %si
    movw    $0x81, %di
    movw    $127, %cx
    rep movsb

    movb    $LINE_MARK, %al
    outb    %al, $DEBUG_PORT
    movw    $msg_start, %si
    call    puts
    movb    start_master, %ah
    movb    start_slave, %al
    call    put_hex16
    movw    $msg_port61, %si
    call    puts
    movb    start_61, %al
    call    put_hex8
    call    newline

    /* Into the program. */
    movw    %sp, loader_sp
    movw    $PSP_SEGMENT, %ax
    cli
    movw    %ax, %ss
    movw    $0xFFFE, %sp
    sti
    movw    %ax, %ds
    movw    %ax, %es
    pushw   $0                      /* a near ret reaches PSP:0, int 20h */
    pushw   %ax
    pushw   $COM_OFFSET
    xorw    %ax, %ax
    xorw    %bx, %bx
    xorw    %cx, %cx
    xorw    %dx, %dx
    xorw    %si, %si
    xorw    %di, %di
    xorw    %bp, %bp
    lret

/* --- DOS ------------------------------------------------------------------ */
int20:
    xorb    %al, %al
    jmp     program_end

/* Entered with the caller's flags at 4(%bp) after the pushes below. */
int21:
    /* DOS looks for a Ctrl-C at the start of its console calls and of its
     * check of input status. */
    cmpb    $0x02, %ah
    je      1f
    cmpb    $0x09, %ah
    je      1f
    cmpb    $0x40, %ah
    je      1f
    cmpb    $0x0B, %ah
    jne     2f
1:  call    dos_break
2:  cmpb    $0x02, %ah
    je      dos_put_char
    cmpb    $0x09, %ah
    je      dos_put_string
    cmpb    $0x40, %ah
    je      dos_write
    cmpb    $0x0B, %ah
    je      dos_input_status
    cmpb    $0x25, %ah
    je      dos_set_vector
    cmpb    $0x35, %ah
    je      dos_get_vector
    cmpb    $0x4C, %ah
    je      program_end
    /* Anything else ends the run: say which function and from where. */
    movw    %ax, %bx
    movw    %sp, %bp
    movw    (%bp), %dx              /* IP */
    movw    2(%bp), %cx             /* CS */
    xorw    %ax, %ax
    movw    %ax, %ds
    movb    $LINE_MARK, %al
    outb    %al, $DEBUG_PORT
    movw    $msg_unsupported, %si
    call    puts
    movw    %bx, %ax
    call    put_hex16
    movw    $msg_at, %si
    call    puts
    movw    %cx, %ax
    call    put_hex16
    movb    $':', %al
    outb    %al, $DEBUG_PORT
    movw    %dx, %ax
    call    put_hex16
    call    newline
    movb    $STATUS_UNSUPPORTED, %al
    jmp     program_end

/* A Ctrl-C waiting in the BIOS's keyboard buffer (the keyboard's handler
 * puts it there as 2E03h) is taken out of it, and DOS's break follows: the
 * program's int 23h handler runs, and when it returns the call goes on; a
 * program that left vector 23h as it found it is ended there, status 0, as
 * DOS's own handler ends it.  Every register is kept. */
dos_break:
    pushw   %ax
    movb    $0x01, %ah
    int     $0x16                   /* ZF clear: a key is waiting, in AX */
    jz      9f
    cmpb    $0x03, %al
    jne     9f
    xorb    %ah, %ah
    int     $0x16                   /* taken out */
    pushw   %ds
    pushl   %eax
    xorw    %ax, %ax
    movw    %ax, %ds
    movl    0x23 * 4, %eax
    cmpl    IVT_COPY + 0x23 * 4, %eax
    popl    %eax
    popw    %ds
    jne     1f
    xorb    %al, %al
    jmp     program_end
1:  popw    %ax
    pushw   %ax
    int     $0x23
9:  popw    %ax
    ret

dos_put_char:                       /* DL; AL = DL */
    movb    %dl, %al
    outb    %al, $DEBUG_PORT
    iret

dos_input_status:                   /* AL = 00h: no character, no break */
    xorb    %al, %al
    iret

dos_put_string:                     /* DS:DX up to '$'; AL = '$' */
    pushw   %si
    movw    %dx, %si
1:  lodsb
    cmpb    $'$', %al
    je      2f
    outb    %al, $DEBUG_PORT
    jmp     1b
2:  popw    %si
    iret

dos_write:                          /* BX handle 1 or 2, CX bytes at DS:DX */
    pushw   %bp
    movw    %sp, %bp
    cmpw    $1, %bx
    je      1f
    cmpw    $2, %bx
    je      1f
    movw    $6, %ax                 /* invalid handle */
    orw     $1, 6(%bp)              /* carry set in the caller's flags */
    popw    %bp
    iret
1:  pushw   %si
    pushw   %cx
    movw    %dx, %si
    jcxz    3f
2:  lodsb
    outb    %al, $DEBUG_PORT
    loop    2b
3:  popw    %cx
    popw    %si
    movw    %cx, %ax
    andw    $0xFFFE, 6(%bp)
    popw    %bp
    iret

dos_set_vector:                     /* AL vector, DS:DX handler */
    pushw   %es
    pushw   %bx
    xorw    %bx, %bx
    movw    %bx, %es
    movb    %al, %bl
    shlw    $2, %bx
    cli
    movw    %dx, %es:(%bx)
    movw    %ds, %es:2(%bx)
    popw    %bx
    popw    %es
    iret

dos_get_vector:                     /* AL vector -> ES:BX */
    pushw   %ds
    xorw    %bx, %bx
    movw    %bx, %ds
    movb    %al, %bl
    shlw    $2, %bx
    lesw    (%bx), %bx
    popw    %ds
    iret

/* The program has ended with status AL: report the PC as it is left. */
program_end:
    cli
    xorw    %bx, %bx
    movw    %bx, %ds
    movw    %bx, %es
    movw    %bx, %ss
    movw    loader_sp, %sp
    cld
    movb    %al, status
    inb     $PIC_MASTER_MASK, %al
    movb    %al, end_master
    inb     $PIC_SLAVE_MASK, %al
    movb    %al, end_slave
    inb     $PORT_61, %al
    movb    %al, end_61
    /* Our own hooks go back to what they replaced, when they are still ours. */
    movw    %cs, %ax
    cmpw    $int20, 0x20 * 4
    jne     1f
    cmpw    %ax, 0x20 * 4 + 2
    jne     1f
    movl    IVT_COPY + 0x20 * 4, %eax
    movl    %eax, 0x20 * 4
1:  movw    %cs, %ax
    cmpw    $int21, 0x21 * 4
    jne     1f
    cmpw    %ax, 0x21 * 4 + 2
    jne     1f
    movl    IVT_COPY + 0x21 * 4, %eax
    movl    %eax, 0x21 * 4
1:
    /* DOS puts the terminate, Ctrl-C and critical-error vectors (22h-24h)
       back from the PSP when a program ends, whatever the program left in
       them; the PSP holds them as they were when the program started. */
    movw    $0x22 * 4, %bx
2:  movl    IVT_COPY(%bx), %eax
    movl    %eax, (%bx)
    addw    $4, %bx
    cmpw    $0x25 * 4, %bx
    jne     2b
    movb    $LINE_MARK, %al
    outb    %al, $DEBUG_PORT
    movw    $msg_end, %si
    call    puts
    movb    status, %al
    call    put_hex8
    movw    $msg_masks, %si
    call    puts
    movb    end_master, %ah
    movb    end_slave, %al
    call    put_hex16
    movw    $msg_port61, %si
    call    puts
    movb    end_61, %al
    call    put_hex8
    call    newline

    xorw    %bx, %bx                /* vector number * 4 */
4:  movl    (%bx), %edx
    cmpl    IVT_COPY(%bx), %edx
    je      5f
    movb    $LINE_MARK, %al
    outb    %al, $DEBUG_PORT
    movw    $msg_vector, %si
    call    puts
    movw    %bx, %ax
    shrw    $2, %ax
    call    put_hex8
    movb    $' ', %al
    outb    %al, $DEBUG_PORT
    movw    IVT_COPY + 2(%bx), %ax
    call    put_hex16
    movb    $':', %al
    outb    %al, $DEBUG_PORT
    movw    IVT_COPY(%bx), %ax
    call    put_hex16
    movw    $msg_arrow, %si
    call    puts
    movw    2(%bx), %ax
    call    put_hex16
    movb    $':', %al
    outb    %al, $DEBUG_PORT
    movw    (%bx), %ax
    call    put_hex16
    call    newline
5:  addw    $4, %bx
    cmpw    $1024, %bx
    jb      4b

    movb    $LINE_MARK, %al
    outb    %al, $DEBUG_PORT
    movw    $msg_done, %si
    call    puts
    movb    status, %al
    jmp     leave_qemu

msg_start:       .asciz "start masks="
msg_end:         .asciz "end status="
msg_masks:       .asciz " masks="
msg_port61:      .asciz " port61="
msg_vector:      .asciz "vector "
msg_arrow:       .asciz " -> "
msg_done:        .asciz "done\n"
msg_unsupported: .asciz "unsupported int21 ax="
msg_at:          .asciz " at "

loader_sp:       .word 0
status:          .byte 0
start_master:    .byte 0
start_slave:     .byte 0
start_61:        .byte 0
end_master:      .byte 0
end_slave:       .byte 0
end_61:          .byte 0

    .section .note.GNU-stack, "", @progbits
