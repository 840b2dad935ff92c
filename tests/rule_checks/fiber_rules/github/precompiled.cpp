// A unit of a target with a precompiled header: the build forces the header in and GCC finds
// its .gch beside it, a form clang cannot read. The header's own text is what must be checked.
// borrowed flags: -Winvalid-pch -include {here}/precompiled.hxx
namespace vesk::github {
void takes_what_the_header_brought() { forced_in.lock(); }  // expect: mutex
}  // namespace vesk::github
