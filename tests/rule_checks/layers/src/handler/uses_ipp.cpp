#include "handler/routes.ipp"
