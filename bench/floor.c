/* The floor for the benchmark: only the system calls a BH1750 meter cannot
 * do without. Open and select once, reset, then per cycle: command, 120 ms,
 * read, one line on standard error, 500 ms. No error texts, no logging. */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    const int fd = open("/dev/i2c-1", O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, I2C_SLAVE, 0x23UL) < 0) {
        return 1;
    }
    unsigned char command = 0x07;
    if (write(fd, &command, 1) != 1) {
        return 1;
    }
    const struct timespec conversion = {0, 120000000};
    const struct timespec pause = {0, 500000000};
    for (;;) {
        command = 0x20;
        if (write(fd, &command, 1) != 1) {
            return 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, 0, &conversion, NULL);
        unsigned char result[2];
        if (read(fd, result, 2) != 2) {
            return 1;
        }
        unsigned lux = (((unsigned)result[0] << 8 | result[1]) * 5U) / 6U;
        char line[32] = "Illuminance: ";
        char digits[8];
        int n = 0;
        do {
            digits[n++] = (char)('0' + lux % 10);
            lux /= 10;
        } while (lux != 0);
        int len = 13;
        while (n > 0) {
            line[len++] = digits[--n];
        }
        line[len++] = ' ';
        line[len++] = 'l';
        line[len++] = 'x';
        line[len++] = '\n';
        if (write(STDERR_FILENO, line, (size_t)len) != len) {
            return 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, NULL);
    }
}
