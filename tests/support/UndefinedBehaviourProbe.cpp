// Overflows a signed integer and goes on: under the undefined-behaviour sanitizer the report
// must end the program (status 1) instead of being printed among the output of a passing test.
#include <climits>
#include <cstdio>

int main(int argc, char**) {
    int value = INT_MAX;
    value += argc;
    std::printf("went on past the report with %d\n", value);
    return 0;
}
