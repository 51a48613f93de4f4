"""The shared libraries that shipped ELF files need, found as the system's
loader would find them, and the copies' side effects.

- elf: reading ELF files (the dynamic section, notes) (mechanism);
- ldcache, loader: the loader's cache and its search through run paths,
  the cache and the default directories (mechanism);
- collection: which libraries ship and where, with data/library-policy.json
  (the reason for each entry);
- patching: the copies stripped and given run paths by the system's tools,
  and the licence texts that go with them.

It may import the base modules and the environment."""

from packager import BASE

MAY_IMPORT = BASE + ("packager.environment",)
