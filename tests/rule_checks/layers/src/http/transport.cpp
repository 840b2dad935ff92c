namespace vesk::http {
int transport() { return 0; }
}  // namespace vesk::http
