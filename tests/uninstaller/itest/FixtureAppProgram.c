/* Stands in for an application's executable: waits to be quit. With "ignore-term" it ignores SIGTERM,
   so only SIGKILL ends it. It writes "ready" to its standard output once its signals are set up. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "ignore-term") == 0)
        signal(SIGTERM, SIG_IGN);
    fputs("ready\n", stdout);
    fflush(stdout);
    for (;;)
        pause();
}
