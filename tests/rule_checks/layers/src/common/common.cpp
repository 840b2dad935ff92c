namespace vesk::common {
int common() { return 0; }
}  // namespace vesk::common
