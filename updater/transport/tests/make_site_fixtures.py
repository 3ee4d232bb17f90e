"""Writes the sites files of the updater's site tests, signed with signature 5
by the qivgen generator with a test key whose public half the tests set as
the built-in key.

    python3 make_site_fixtures.py OUTDIR

OUTDIR/test.key        public key, binary form
OUTDIR/<name>.xml      the sites files below, signed
OUTDIR/unsigned.xml    regions.xml without its signature
OUTDIR/damaged.xml     regions.xml with one content byte changed after signing
"""
import os
import sys

from qivgen import sign5

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as fh:
        fh.write(data)


key = sign5.make_key_pair(b"Updater test key for the sites file")
write("test.key", key["public"])


def nested(depth, inner):
    """`depth` unknown-free containers: sites_list elements around `inner`."""
    text = inner
    for _ in range(depth):
        text = "<sites_list>" + text + "</sites_list>"
    return text


FILES = {
    "regions.xml": """<?xml version="1.0" encoding="utf-8"?>
<!-- the maker's servers -->
<UpdaterSettingsSection version="1">
 <UpdatePeriod SuccPeriod="360" FailPeriod="x5"/>
 <sites_list>
  <site2 url="http://ru.test/" region="ru" weight="100"/>
  <site2 url="http://any.test/" region="*" weight="200" diff_url="d/"/>
  <site2 url="http://de.test/" region="de at" weight="300"/>
 </sites_list>
</UpdaterSettingsSection>
""",
    "weights.xml": """<sites_list>
 <site2 url="http://w0.test/" weight="0"/>
 <site2 url="http://wneg.test/" weight="-5"/>
 <site2 url="http://wabc.test/" weight="abc"/>
 <site2 url="http://wnone.test/"/>
 <site2 url="http://w7.test/" weight="007" colour="red"/>
 <site2 url="http://wbig.test/" weight="2147483648"/>
 <site2 url="http://wmax.test/" weight="2147483647" region="ru,, , ua"/>
</sites_list>
""",
    "nourl.xml": """<sites_list>
 <site2 url="http://first.test/" weight="5"/>
 <site2 weight="5" region="ru"/>
 <site2 url="http://never.test/" weight="5"/>
</sites_list>
""",
    "formats.xml": """<sites_list>
 <site url="http://old.test/" weight="3"/>
 <site2 url="http://new.test/" weight="4"/>
 <other><site2 url="http://hidden.test/"/><site url="http://hiddenold.test/"/></other>
 <site2 url="http://beforetext.test/"/>
 some text
 <site2 url="http://aftertext.test/"/>
</sites_list>
""",
    "empty_list.xml": "<sites_list/>\n",
    "old_only.xml": """<UpdaterSettingsSection>
 <sites_list>
  <site url="http://old1.test/" region="*" weight="5"/>
  <site url="http://old2.test/" region="*" weight="5"/>
 </sites_list>
</UpdaterSettingsSection>
""",
    "level20_end.xml": nested(19, '<site2 url="http://deep.test/"></site2>') + "\n",
    "level20_empty.xml": nested(19, '<site2 url="http://deep.test/"/>') + "\n",
    "level19_end.xml": nested(18, '<site2 url="http://deep.test/"></site2>') + "\n",
    "badsyntax.xml": '<sites_list><site2 url="http://a.test/"></other></sites_list>\n',
}

for name, text in FILES.items():
    write(name, sign5.sign(text.encode(), [key]))

write("unsigned.xml", FILES["regions.xml"].encode())
damaged = bytearray(sign5.sign(FILES["regions.xml"].encode(), [key]))
damaged[damaged.index(b"ru.test")] ^= 0x01
write("damaged.xml", bytes(damaged))
