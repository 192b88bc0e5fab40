// Registration of a module's classes and filters in the registry store: one
// class record per factory template (module path, threading model "Both",
// name) and one filter-mapper record per template that carries filter setup
// data (name, merit, pins, media types).
#pragma once

#include <string>

#include "com/registry_store.h"
#include "dshow/factory.h"

// The mapper record of a filter's setup data.
vav::com::FilterRecord FilterRecordFromSetup(const AMOVIESETUP_FILTER& setup);
// Writes (TRUE) or removes (FALSE) the mapper record of one filter.
HRESULT RegisterFilterRecord(const AMOVIESETUP_FILTER& setup, BOOL do_register, const vav::com::RegistryStore& store);
// Writes (TRUE) or removes (FALSE) every template's class record, naming
// `module_path`, and every filter template's mapper record. Stops at the first
// failure and returns it. E_INVALIDARG for a template without a class id or an
// empty module path when registering.
HRESULT RegisterTemplates(const CFactoryTemplate* templates, int count, BOOL do_register,
                          const std::string& module_path, const vav::com::RegistryStore& store);
