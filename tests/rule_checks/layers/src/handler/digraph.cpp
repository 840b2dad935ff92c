// The digraph spelling of a directive includes all the same.
%:include "github/plugin.hpp"  // expect: layer
