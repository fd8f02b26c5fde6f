# What the component `core` needs before its targets load: the Boost headers
# (Asio) that the core object's header includes.
include(CMakeFindDependencyMacro)
find_dependency(Boost)
