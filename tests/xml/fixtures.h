// Documents shared by the XML tests.
#pragma once

#include <string_view>

namespace xml_fixtures {

// A configuration document of the size and shape the core reads and writes.
inline constexpr std::string_view kConfigDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- core configuration -->
<hDVR version="26.0.1" product="Recorder &amp; Viewer">
	<Settings>
		<Throttling enabled="1" highWater="83886080" lowWater="67108864"/>
		<StatusInterval seconds="60"/>
		<Locale name="en_US.UTF-8"/>
		<Description>Main site &lt;north gate&gt; recorder</Description>
	</Settings>
	<Modules>
		<Module id="01" name="LogPI" file="plugins/LogPI.so" level="25" enabled="true"/>
		<Module id="02" name="CameraPI" file="plugins/CameraPI.so" level="50" enabled="true">
			<Device address="192.168.1.20" port="554" user="admin" stream='main "hd"'/>
			<Device address="192.168.1.21" port="554" user="admin" stream="sub"/>
			<Device address="192.168.1.22" port="8554" user="viewer" stream="main"/>
		</Module>
		<Module id="03" name="StoragePI" file="plugins/StoragePI.so" level="25" enabled="false">
			<Volume path="/mnt/disk0" reserve="1073741824" recycle="yes"/>
			<Volume path="/mnt/disk1" reserve="1073741824" recycle="yes"/>
		</Module>
		<Module id="04" name="AnalyticsPI" file="protected-plugins/AnalyticsPI.so" level="75" enabled="1">
			<Zone name="door" x="10" y="20" w="300" h="200" sensitivity="7"/>
			<Zone name="yard" x="320" y="40" w="600" h="420" sensitivity="4"/>
			<Rule zone="door" event="motion" action="record &amp; notify"/>
		</Module>
		<Module id="05" name="SerialPI" file="plugins/SerialPI.so" level="25" enabled="0">
			<Port device="/dev/ttyS0" baud="9600" parity="none"/>
		</Module>
		<Module id="06" name="PosPI" file="plugins/PosPI.so" level="25" enabled="1">
			<Terminal id="1" prefix="&#x24;" encoding="latin1"/>
		</Module>
	</Modules>
	<Memory limit="134217728" check="250">
		<Alarm kind="low" since="0"/>
	</Memory>
	<LogLevels>
		<Level plugin="00" value="25"/>
		<Level plugin="01" value="0"/>
		<Level plugin="02" value="50"/>
		<Level plugin="03" value="25"/>
		<Level plugin="04" value="75"/>
		<Level plugin="05" value="100"/>
	</LogLevels>
	<Crypto keyBinding="machine" algorithm="aes-256-cbc"/>
	<Search maxThreads="4" pace="20"/>
	<Ipc pipe="3" maxPacket="65536"/>
	<Notes>Schedules run Mon&#8211;Fri; cameras rotate every 30&#160;s.</Notes>
</hDVR>
)";

// Small documents covering the layouts the printer must reproduce.
inline constexpr std::string_view kSmallDocuments[] = {
    "<a/>",
    "<r><a x=\"1\"/></r>",
    "<a>  x  </a>",
    "<a>x<b/>y</a>",
    "<a>\n  <b/>\n</a>",
    "<a v='it&apos;s' w='say \"hi\"' z='&lt;&amp;&gt;'>&quot;q&quot; &amp; &apos;a&apos;</a>",
    "<a b='x\"y&apos;z'/>",
    "<a/><b>t</b><c><d><e f='1'/></d></c>",
    "<a>&#x20AC;&#65;</a>",
    "<></>",
    "",
};

}  // namespace xml_fixtures
