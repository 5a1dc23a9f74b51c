/* Preloaded into ser2net by the RFC 2217 tests (LD_PRELOAD): records every
 * line setting ser2net asks of its terminal, before the kernel applies it.
 * A pseudo-terminal does not keep parity or a character size other than 8
 * (Linux clears PARENB and sets CS8 on it), so what a client set through
 * RFC 2217 can only be seen on the way in. Each tcsetattr(), TCSETS* and
 * TCSETS2* ioctl appends one line to the file named by KORVO_TERMIOS_TRACE:
 *
 *     baud=115200 bits=8 parity=even stop=1
 *
 * and the call is then passed on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>

/* The kernel's struct termios2 (asm/termbits.h, which clashes with
 * termios.h): the baud rate as a number in c_ispeed and c_ospeed. */
struct trace_termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

#define TRACE_TCSETS 0x5402UL
#define TRACE_TCSETSF 0x5404UL
#define TRACE_TCSETS2 0x402c542bUL
#define TRACE_TCSETSF2 0x402c542dUL
#define TRACE_BOTHER 0010000

static unsigned baud_of(speed_t code)
{
    static const struct {
        speed_t code;
        unsigned baud;
    } table[] = {{B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200},
                 {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (table[i].code == code)
            return table[i].baud;
    return 0;
}

static void record(tcflag_t cflag, unsigned baud)
{
    const char *path = getenv("KORVO_TERMIOS_TRACE");
    if (!path || !*path)
        return;
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    const tcflag_t size = cflag & CSIZE;
    const int bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    const char *parity = !(cflag & PARENB) ? "none" : (cflag & PARODD) ? "odd" : "even";
    fprintf(f, "baud=%u bits=%d parity=%s stop=%d\n", baud, bits, parity, (cflag & CSTOPB) ? 2 : 1);
    fclose(f);
}

int tcsetattr(int fd, int action, const struct termios *t)
{
    static int (*real)(int, int, const struct termios *);
    if (!real)
        real = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    if (t)
        record(t->c_cflag, baud_of(cfgetospeed(t)));
    return real(fd, action, t);
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (arg && request >= TRACE_TCSETS2 && request <= TRACE_TCSETSF2) {
        const struct trace_termios2 *t = (const struct trace_termios2 *)arg;
        const tcflag_t cbaud = t->c_cflag & CBAUD;
        record(t->c_cflag, cbaud == TRACE_BOTHER ? t->c_ospeed : baud_of(cbaud));
    } else if (arg && request >= TRACE_TCSETS && request <= TRACE_TCSETSF) {
        const struct termios *t = (const struct termios *)arg;
        record(t->c_cflag, baud_of(t->c_cflag & CBAUD));
    }
    return real(fd, request, arg);
}
