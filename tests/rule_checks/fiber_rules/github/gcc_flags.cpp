// A unit of a target with a precompiled header, built with flags only GCC knows (its tuning, its
// warnings as errors): the check reads the code all the same, without what clang refuses.
// borrowed flags: -Winvalid-pch -include {here}/precompiled.hxx -fconcepts-diagnostics-depth=3 -Wduplicated-branches -Werror
// borrowed flags: -Wno-class-memaccess -Wlogical-op -Wuseless-cast -Werror=useless-cast -Wimplicit-fallthrough=5 -fno-semantic-interposition
namespace vesk::github {
void locks_what_the_header_brought() { forced_in.lock(); }  // expect: mutex
}  // namespace vesk::github
