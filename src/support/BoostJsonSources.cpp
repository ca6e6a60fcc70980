// Boost.JSON's own sources, for the fuzz build: compiled here with the same instrumentation as
// the code that calls them, the fuzzer's coverage and the sanitizers reach inside the parser.
#include <boost/json/src.hpp>
