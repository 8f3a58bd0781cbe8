// Boost.JSON compiled once for every program that reads JSON without Qt.
#include <boost/json/src.hpp>
