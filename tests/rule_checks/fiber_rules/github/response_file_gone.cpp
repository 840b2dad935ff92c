// A response file that is gone: the unit cannot be read as the build reads it.
// borrowed flags: @{here}/not_written.rsp  // expect: unreadable
namespace vesk::github {
void nothing_read_here() {}
}  // namespace vesk::github
