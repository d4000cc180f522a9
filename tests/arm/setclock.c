/* Sets the guest's wall clock past 2038, which busybox's date refuses.
 * Built static with 64-bit time: setclock SECONDS sets the clock to SECONDS
 * since the epoch, setclock +SECONDS moves it forward, setclock -p only reads
 * it. Prints the resulting time in UTC (busybox's own date cannot show it). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int print(time_t t) {
    struct tm tm;
    char text[32];
    if (gmtime_r(&t, &tm) == NULL || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
        return 1;
    }
    printf("%s\n", text);
    return 0;
}

int main(int argc, char **argv) {
    _Static_assert(sizeof(time_t) == 8, "needs 64-bit time_t");
    if (argc != 2) {
        fprintf(stderr, "usage: setclock SECONDS | +SECONDS | -p\n");
        return 2;
    }
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        perror("clock_gettime");
        return 1;
    }
    const char *arg = argv[1];
    if (strcmp(arg, "-p") == 0) {
        return print(ts.tv_sec);
    }
    long long value = strtoll(arg[0] == '+' ? arg + 1 : arg, NULL, 10);
    if (arg[0] == '+') {
        ts.tv_sec += value;
    } else {
        ts.tv_sec = value;
        ts.tv_nsec = 0;
    }
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        perror("clock_settime");
        return 1;
    }
    return print(ts.tv_sec);
}
