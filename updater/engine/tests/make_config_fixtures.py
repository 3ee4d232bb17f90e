"""Writes the updater configuration files of the engine's tests with the
qivgen generator: a test key pair (its public half is set as the built-in key
by the tests) and "updcfg.xml" documents, signed with it or not.

    python3 make_config_fixtures.py OUTDIR

OUTDIR/test.key               public key, binary form
OUTDIR/signed/updcfg.xml      a primary index description, signed
OUTDIR/unsigned/updcfg.xml    the same document without a signature
OUTDIR/refused/updcfg.xml     signed, with the description outside its section
OUTDIR/nodescription/updcfg.xml  signed, well formed, with other settings only
"""
import os
import sys

from qivgen import sign5

OUT = sys.argv[1]

DOCUMENT = b"""<?xml version="1.0" encoding="utf-8"?>
<UpdaterSettingsSection>
  <!-- where the primary index lies -->
  <UpdateFileDescription Filename="index.xml" RelativeSrvPath="x/index" LocalPath="%BaseFolder%/idx"/>
</UpdaterSettingsSection>
"""

REFUSED = b"""<UpdateFileDescription Filename="index.xml" RelativeSrvPath="x/index"/>
"""


NO_DESCRIPTION = b"""<?xml version="1.0" encoding="utf-8"?>
<UpdaterSettingsSection>
  <Sites><Site URL="http://updates.example/"/></Sites>
</UpdaterSettingsSection>
"""


def write(name, data):
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


key = sign5.make_key_pair(b"Updater engine test key")
write("test.key", key["public"])
write("signed/updcfg.xml", sign5.sign(DOCUMENT, [key]))
write("unsigned/updcfg.xml", DOCUMENT)
write("refused/updcfg.xml", sign5.sign(REFUSED, [key]))
write("nodescription/updcfg.xml", sign5.sign(NO_DESCRIPTION, [key]))
