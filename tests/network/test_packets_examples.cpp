// The packet examples of test_packets_examples.h, compiled once for every test that walks them.
#include "test_packets_examples.h"

#include <memory>

namespace PacketExamples
{
std::vector<Case> const& AllCases()
{
	using namespace PacketWire;
	static std::vector<Case> const cases = {
		// ---- login, accounts and characters
		Single<NetworkPacketLoginUserPW>("LoginUserPW", 0, 65 + 5 + 6 + 1,
		                                 [](auto& p) {
			                                 p.m_PasswordHash = Fill64(1);
			                                 p.m_UserName = "alice";
			                                 p.m_Salt = "pepper";
		                                 }),
		Single<NetworkPacketLoginUserPWUpdate>("LoginUserPWUpdate", 1, 129 + 5 + 7 + 1,
		                                       [](auto& p) {
			                                       p.m_PasswordHash = Fill64(2);
			                                       p.m_NewPasswordHash = Fill64(3);
			                                       p.m_UserName = "alice";
			                                       p.m_NewSalt = "newsalt";
		                                       }),
		Single<NetworkPacketWrongSalt>("WrongSalt", 2, 6, [](auto& p) { p.m_StoredSalt = "stored"; }),
		Single<NetworkPacketLoginGameServerToken>("LoginGameServerToken", 11, 129 + 3 + 1 + 1,
		                                          [](auto& p) {
			                                          p.m_Token = Fill64(4);
			                                          p.m_PasswordHash = Fill64(5);
			                                          p.m_UserName = "bob";
			                                          p.m_Salt = "s";
		                                          }),
		Single<NetworkPacketEnterWorld>("EnterWorld", 16, 9 + 5,
		                                [](auto& p) {
			                                p.m_CharacterID = 0x1122334455667788ull;
			                                p.m_Language = "en_GB";
		                                }),
		Multi<NetworkPacketPlayerSelection>(
			"PlayerSelection", 17, 2 * 204, NoFill,
			{{11, u"Zed", 12, u"The Second", 13, 1, 2, {1, 2, 3, 4, 5, 6}, {7, 8, 9}, {10, 11, 12}, 14, 15},
		     {21, u"ABCDEFGHIJKLMNOPQRSTUV", 22, u"", 23, 4, 8, {}, {1, 1, 1}, {2, 2, 2}, 24, 25}}),
		Single<NetworkPacketCreateCharacter>("CreateCharacter", 18, 26 + 3 + 5,
		                                     [](auto& p) {
			                                     p.m_Name = "Zed";
			                                     p.m_SpeciesID = 3;
			                                     p.m_AppearanceA = 4;
			                                     p.m_AppearanceB = 5;
			                                     p.m_ShipName = "Comet";
		                                     }),
		Multi<NetworkPacketPlayerList>("PlayerList", 48, 3 * 61, NoFill,
		                               {{1, u"One", 2, 3}, {4, u"Two", 5, 6}, {7, u"Three", 8, 9}}),
		Single<NetworkPacketSettings>("Settings", 121, 10, [](auto& p) { p.m_Settings = Bytes(10, 9); }),

		// ---- server links, relays and server information
		Single<NetworkPacketLoginOtherServer>("LoginOtherServer", 4, 67 + 12 + 1,
		                                      [](auto& p) {
			                                      p.m_Token = Fill64(6);
			                                      p.m_Address = "host.example";
			                                      p.m_Port = 12345;
			                                      p.m_Flag = 1;
		                                      }),
		Single<NetworkPacketSocialServerLoginID>("SocialServerLoginID", 56, 65 + 7,
		                                         [](auto& p) {
			                                         p.m_LoginIdentifier = Fill64(7);
			                                         p.m_PublicAddress = "1.2.3.4";
		                                         }),
		Single<NetworkPacketGameServerLoginInfo>("GameServerLoginInfo", 63, 24,
		                                         [](auto& p) {
			                                         p.m_Value = 1;
			                                         p.m_AccountFlags = 2;
			                                         p.m_AccountID = 3;
		                                         }),
		Single<NetworkPacketGameServerLoginEx>("GameServerLoginEx", 64, 82 + 5 + 4 * 2 + 256 + 64,
		                                       [](auto& p) {
			                                       p.m_Token = Fill64(8);
			                                       p.m_UserName = "carol";
			                                       p.m_Products = {11, 22};
			                                       p.m_Flags = 0x10;
			                                       p.m_Signature = Bytes(256, 1);
			                                       p.m_PoolIdentifier = Fill64(9);
		                                       }),
		Single<NetworkPacketAddTemporaryPlayer>("AddTemporaryPlayer", 100, 174 + 4 + 2 + 20,
		                                        [](auto& p) {
			                                        p.m_RequestPacketID = 77;
			                                        p.m_CharacterID = 78;
			                                        p.m_GlobalID = Global(1);
			                                        p.m_Name = "dave";
			                                        p.m_Token = Fill64(10);
			                                        p.m_LinkPlayerNumber = 79;
			                                        p.m_SpeciesID = 80;
			                                        p.m_Language = "de";
			                                        p.m_PlayerData = Bytes(20, 2);
		                                        }),
		Single<NetworkPacketAddTemporaryPlayerResponse>("AddTemporaryPlayerResponse", 100, 8,
		                                                [](auto& p) { p.m_PlayerNumber = 81; }),
		Single<NetworkPacketServerInfoOnline>("ServerInfoOnline", 104, 17 + 13 + 64,
		                                      [](auto& p) {
			                                      p.m_Port = 12345;
			                                      p.m_Flags = 0x21;
			                                      p.m_Product = 5;
			                                      p.m_Address = "relay.example";
			                                      p.m_LoginIdentifier = Fill64(11);
		                                      }),
		Single<NetworkPacketServerInfoOnlineUpdate>("ServerInfoOnlineUpdate", 105, 69 + 4,
		                                            [](auto& p) {
			                                            p.m_OnlineMode = 2;
			                                            p.m_LoginIdentifier = Fill64(12);
			                                            p.m_Address = "addr";
			                                            p.m_Port = 12346;
		                                            }),
		Single<NetworkPacketSocialServerLoginCharacter>("SocialServerLoginCharacter", 110, 72,
		                                                [](auto& p) {
			                                                p.m_GlobalID = Global(2);
			                                                p.m_AccountID = 82;
		                                                }),
		Single<NetworkPacketSocialServerLogoutCharacter>("SocialServerLogoutCharacter", 111, 64,
		                                                 [](auto& p) { p.m_GlobalID = Global(3); }),
		Single<NetworkPacketRelay>("Relay", 117, 20, [](auto& p) { p.m_Carried = Bytes(20, 3); }),
		Single<NetworkPacketRelayServerInfo>("RelayServerInfo", 119, 2 + 19,
		                                     [](auto& p) {
			                                     p.m_PublicPort = 4000;
			                                     p.m_PrivateKey = "-----BEGIN KEY-----";
		                                     }),
		Single<NetworkPacketCheckGameServerTokenForOtherServer>("CheckGameServerTokenForOtherServer", 122,
		                                                        137 + 256 + 10,
		                                                        [](auto& p) {
			                                                        p.m_Token = Fill64(13);
			                                                        p.m_Signature = Bytes(256, 4);
			                                                        p.m_PoolIdentifier = Fill64(14);
			                                                        p.m_Address = "other.host";
		                                                        }),

		// ---- world, universe and planet information, events and scripts
		Single<NetworkPacketWorldInfo>("WorldInfo", 15, 350 + 5 + (11 + 5) + (11 + 2),
		                               [](auto& p) {
			                               p.m_LocationA = {1, -2, 3};
			                               p.m_LocationB = {4, 5, -6};
			                               p.m_ValuesA = {7, 8, 9, 10, 11};
			                               p.m_LocationC = {12, 13, 14};
			                               p.m_ValueC = 15;
			                               p.m_Position = {1.5, 2.5, -3.5};
			                               p.m_RotationA = {0.25f, 0.5f, 0.75f};
			                               p.m_RotationB = {1.25f, 1.5f, 1.75f};
			                               p.m_GameValue = 16;
			                               p.m_WorldSeed = 17;
			                               p.m_ValuesD = {~0ull, 18};
			                               p.m_CharacterID = 19;
			                               p.m_GlobalID = Global(4);
			                               p.m_LinkPlayerNumber = 20;
			                               p.m_ClientSettings = Bytes(5, 5);
			                               p.m_PoolIdentifier = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
			                               p.m_NamedEntries = {{1, "alpha", 21}, {2, "be", 22}};
		                               }),
		Multi<NetworkPacketEventReceive>("EventReceive", 25, 12, NoFill, {2, 20, 300}),
		Multi<NetworkPacketEventSend>("EventSend", 25, 8, NoFill, {501, 502}),
		Single<NetworkPacketPlanetType>(
			"PlanetType", 65, 24 + 9 + (93 + 8 + (22 + 10 + 4) + (12 + 20) + 3),
			[](auto& p) {
				p.m_NumberA = 1;
				p.m_NumberB = 2;
				p.m_Names = {"rock", "ice"};
				NetworkPacketPlanetType::PlanetType_t t;
				t.TypeID = 3;
				t.ValueA = 4;
				t.ValueB = 5;
				t.ValueC = 6;
				t.ValueD = 7.5f;
				t.ValueE = 8.5f;
				t.ValueF = 9.25;
				t.ValueG = 10;
				t.Colours = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}}};
				t.ValueH = 11;
				t.ValueI = 12;
				t.ValueJ = 13;
				t.Numbers = {14, 15};
				t.Conditions = {{16, 17, 18, 19, 20, true, {{21, -1}, {22, 2}}, {23}}};
				t.Groups = {{24, {{25, 26, 27, 28}, {29, 30, 31, 32}}}};
				t.Texts = {"t1"};
				p.m_Types = {t};
			}),
		Multi<NetworkPacketSectorVersion>("SectorVersion", 66, 64, NoFill, {{{1, 2, 3}, 4}, {{-5, 6, -7}, 8}}),
		Multi<NetworkPacketSectorVersionInfo>(
			"SectorVersionInfo", 67, 8 + 24, [](auto& p) { p.m_Version = 3; }, {{1, 2}, {3, 4}, {5, 6}}),
		Single<NetworkPacketLua>("Lua", 77, 9 + 4 + 6,
		                         [](auto& p) {
			                         p.m_PluginID = 23;
			                         p.m_Name = "ping";
			                         p.m_Value = Bytes(6, 6);
		                         }),
		Single<NetworkPacketAddUniverseTime>("AddUniverseTime", 85, 24,
		                                     [](auto& p) {
			                                     p.m_Amount = 5000;
			                                     p.m_Start = 1000500;
			                                     p.m_Duration = 5000;
		                                     }),
		Single<NetworkPacketDungeonInfo>("DungeonInfo", 99, 9,
		                                 [](auto& p) {
			                                 p.m_DungeonValue = 24;
			                                 p.m_DungeonByte = 25;
		                                 }),
		Single<NetworkPacketGeneratedPoIData>("GeneratedPoIData", 116, 12, [](auto& p) { p.m_Record = Bytes(12, 7); }),

		// ---- characters, positions and movement
		Single<NetworkPacketPlayerPositionReceive>("PlayerPositionReceive", 9, 57,
		                                           [](auto& p) {
			                                           p.m_Position = {1.5, 2.5, 3.5};
			                                           p.m_Velocity = {0.5f, -0.5f, 1.0f};
			                                           p.m_Rotation = {0.1f, 0.2f, 0.3f};
			                                           p.m_MovementSequence = 26;
			                                           p.m_MovementFlags = 27;
			                                           p.m_ExtraValue = 2.75f;
		                                           }),
		Single<NetworkPacketPlayerInfo>("PlayerInfo", 30, 346 + 3 + 6 + 5 + 2 + 9 * 2,
		                                [](auto& p) {
			                                p.m_Terrain = TerrainAt(3);
			                                p.m_CharacterID = 28;
			                                p.m_AllianceID = 29;
			                                p.m_Health = 30;
			                                p.m_FullHealth = 31;
			                                p.m_StatWords = {32, 33};
			                                p.m_StatHalves = {34, 35, 36};
			                                p.m_Name = "Ann";
			                                p.m_SecondName = "Second";
			                                p.m_SpeciesID = 37;
			                                p.m_SpeciesWord = 38;
			                                p.m_Level = 39;
			                                p.m_PlayerFlags = 10;
			                                p.m_StateByte = 41;
			                                p.m_Equipment[0] = {42, 1, 0, Bytes(5, 8)};
			                                p.m_Equipment[3] = {43, 2, 0, Bytes(2, 9)};
			                                p.m_Equipment[10] = {44, 3, 0, {}};
			                                p.m_Variation = {45, 46};
			                                p.m_Model = {1, 2, 3, 4};
			                                p.m_ModelSpot = 47;
			                                p.m_InstanceID = 48;
			                                p.m_AbilityEntries = {{49, 50}, {51, 52}};
		                                }),
		Multi<NetworkPacketCharacterPositionEx>(
			"CharacterPositionEx", 34, 40 + 2 * 82,
			[](auto& p) {
				p.m_Terrain = TerrainAt(4);
				p.m_TerrainDetail = 53;
			},
			{{54, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, 0x0405, 55, {10, 11, 12}, 13, 14},
		     {56, {-1, -2, -3}, {}, {}, 0x0400, 57, {}, 0, 0}}),
		Single<NetworkPacketNPCInfo>("NPCInfo", 35, 154 + (13 + 1) + (13 + 2 + 8) + 5,
		                             [](auto& p) {
			                             p.m_Terrain = TerrainAt(5);
			                             p.m_NPCID = 58;
			                             p.m_Health = 0.5;
			                             p.m_SecondValue = 1;
			                             p.m_CreationValue = 1000;
			                             p.m_NPCFlags = 0x80001;
			                             p.m_MinLevel = 3;
			                             p.m_MaxLevel = 9;
			                             p.m_LevelOffset = -2;
			                             p.m_SpeciesID = 59;
			                             p.m_AIID = 60;
			                             p.m_FactionID = 61;
			                             p.m_MasterID = 62;
			                             p.m_Variation = {63, 64};
			                             p.m_Model = TerrainModelPosition_t::None();
			                             p.m_ModelSpot = 65;
			                             p.m_InstanceID = 66;
			                             p.m_Entries = {{67, 68, 0x3FFF, "q", 0}, {69, 70, 0x4000, "qq", 71}};
			                             p.m_Name = "Guard";
		                             }),
		Single<NetworkPacketInteract>("Interact", 37, 27,
		                              [](auto& p) {
			                              p.m_TargetID = 72;
			                              p.m_Action = 0x45;
			                              p.m_QuestWord1 = 73;
			                              p.m_QuestWord2 = 74;
			                              p.m_QuestChoice = 75;
		                              }),
		Single<NetworkPacketFlyToSpaceObject>("FlyToSpaceObject", 38, 40,
		                                      [](auto& p) {
			                                      p.m_Terrain = TerrainAt(6);
			                                      p.m_QuestID = 76;
		                                      }),
		Single<NetworkPacketBeamTo>("BeamTo", 39, 64,
		                            [](auto& p) {
			                            p.m_Terrain = TerrainAt(7);
			                            p.m_Position = {4.5, 5.5, 6.5};
			                            p.m_MarkerID = 77;
		                            }),
		Multi<NetworkPacketCharacterEvent>(
			"CharacterEvent", 43, 1 + 16, [](auto& p) { p.m_Kind = 11; }, {78, 79}),
		Single<NetworkPacketSpaceShip>("SpaceShip", 45, 293 + 4 + (34 + 6 + 3),
		                               [](auto& p) {
			                               p.m_ShipID = 80;
			                               p.m_OwnerID = 81;
			                               p.m_ShipFlags = 0x98;
			                               p.m_ShipValue = 82;
			                               p.m_StateCount = 83;
			                               p.m_CurrentObjectID = 84;
			                               p.m_OriginObjectID = ~0ull;
			                               p.m_CurrentSector = {1, 2, 3};
			                               p.m_OriginSector = {INT64_MAX, INT64_MAX, INT64_MAX};
			                               p.m_PositionSectors = {{{4, 5, 6}, {7, 8, 9}}};
			                               p.m_PositionOffsets = {{{10, 11, 12}, {13, 14, 15}}};
			                               p.m_CourseValue = 0.5;
			                               p.m_SpeedFactor = 1.0;
			                               p.m_Vectors = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
			                               p.m_Name = "Nova";
			                               p.m_Modules = {{"engine", 1, 85, Bytes(3, 10), 2}};
		                               }),
		Single<NetworkPacketInteractModel>("InteractModel", 72, 24, [](auto& p) { p.m_Model = {-1, 2, 100, 7}; }),
		Single<NetworkPacketCharacterInteractModel>("CharacterInteractModel", 72, 34,
		                                            [](auto& p) {
			                                            p.m_Flags = 3;
			                                            p.m_Spot = 86;
			                                            p.m_CharacterID = 87;
			                                            p.m_Model = {5, 6, 7, 8};
		                                            }),
		Single<NetworkPacketNPCInfoChange>("NPCInfoChange", 78, 48 + 3,
		                                   [](auto& p) {
			                                   p.m_NPCID = 88;
			                                   p.m_NPCFlags = 89;
			                                   p.m_SpeciesID = 90;
			                                   p.m_AIID = 91;
			                                   p.m_Variation = {92, 93};
			                                   p.m_Name = "Bob";
		                                   }),
		Single<NetworkPacketVehicleInfo>("VehicleInfo", 79, 120 + 2 * 9,
		                                 [](auto& p) {
			                                 p.m_Terrain = TerrainAt(8);
			                                 p.m_VehicleID = 94;
			                                 p.m_OccupantID = 95;
			                                 p.m_UniversePosition = {{1, 2, 3}, {4, 5, 6}};
			                                 p.m_VehicleType = 96;
			                                 p.m_StateFlags = 0x1B;
			                                 p.m_RemainingSeconds = 97;
			                                 p.m_InstanceID = 98;
			                                 p.m_Occupants = {{99, 0x40}, {100, 3}};
		                                 }),
		Multi<NetworkPacketPlayerMovement>(
			"PlayerMovement", 80, 101 + 57,
			[](auto& p) {
				p.m_Terrain = TerrainAt(9);
				p.m_Position = {1, 2, 3};
				p.m_Rotation = {4, 5, 6};
				p.m_ValueA = 7;
				p.m_ValueB = 8;
				p.m_MovementSequence = 101;
				p.m_MovementFlags = 8;
				p.m_Velocity = {9, 10, 11};
				p.m_InstanceID = 102;
			},
			{{103, 104, {1.5, 2.5, 3.5}, {4.5, 5.5, 6.5}}}),
		Single<NetworkPacketCharacterUniversePositionEx>("CharacterUniversePositionEx", 81, 178,
		                                                 [](auto& p) {
			                                                 p.m_Terrain = TerrainAt(10);
			                                                 p.m_Position = HighPrecision(105);
			                                                 p.m_EntityID = 106;
			                                                 p.m_VectorA = {1, 2, 3};
			                                                 p.m_VectorB = {4, 5, 6};
			                                                 p.m_VectorC = {7, 8, 9};
			                                                 p.m_StateWord = 8;
			                                                 p.m_Extra = 107;
		                                                 }),
		Single<NetworkPacketPlayerUniversePositionReceive>("PlayerUniversePositionReceive", 82, 229,
		                                                   [](auto& p) {
			                                                   p.m_FirstPosition = HighPrecision(108);
			                                                   p.m_SecondPosition = HighPrecision(109);
			                                                   p.m_Rotation = {0.5, 1.5, 2.5};
			                                                   p.m_MovementSequence = 110;
			                                                   p.m_MovementFlags = 111;
			                                                   p.m_ExtraValue = 3.25;
		                                                   }),
		Single<NetworkPacketPlayerUniversePositionSend>("PlayerUniversePositionSend", 82, 169,
		                                                [](auto& p) {
			                                                p.m_Terrain = TerrainAt(11);
			                                                p.m_Position = HighPrecision(112);
			                                                p.m_Rotation = {1, 2, 3};
			                                                p.m_Sequence = 113;
			                                                p.m_Velocity = {4, 5, 6};
		                                                }),

		// ---- combat, abilities, buffs and terrain effects
		Multi<NetworkPacketDamage>("Damage", 24, 2 * 70, NoFill,
		                           {{1, 2, 3, 400.0, -5, 6, 7, 8, 0x46, 9, 10, 11}, {12, 0, 0, 13.0, 14, 15, 16, 17, 1, 18, 19, 20}}),
		Single<NetworkPacketUseAbility>("UseAbility", 36, 17,
		                                [](auto& p) {
			                                p.m_AbilityID = 114;
			                                p.m_TargetID = 115;
			                                p.m_TargetByte = 0x0E;
		                                }),
		Single<NetworkPacketBeginCast>("BeginCast", 40, 37,
		                               [](auto& p) {
			                               p.m_CastSubjectID = 116;
			                               p.m_CastTime = 1500;
			                               p.m_SecondTime = 117;
			                               p.m_CasterID = 118;
			                               p.m_CastKind = 2;
		                               }),
		Single<NetworkPacketExperience>("Experience", 42, 18 + 5,
		                                [](auto& p) {
			                                p.m_Amount = 119;
			                                p.m_ValueA = 120;
			                                p.m_ValueB = 121;
			                                p.m_Flag = 1;
			                                p.m_Source = "quest";
		                                }),
		Multi<NetworkPacketWeaponExperience>("WeaponExperience", 68, 2 * 16, NoFill,
		                                     {{122, 123, 124, 125, 126}, {~0ull, 0, 0, 0, 0}}),
		Multi<NetworkPacketWeaponAbilities>("WeaponAbilities", 69, 3 * 10, NoFill,
		                                    {{0, 127, 1}, {1, 128, 0}, {2, 129, 1}}),
		Multi<NetworkPacketBuff>("Buff", 76, 2 * 49, NoFill,
		                         {{130, 131, 132, 133, 134, 135, 136, -137, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 27}}),
		Multi<NetworkPacketTalentPoints>(
			"TalentPoints", 83, 16 + 2 * 9,
			[](auto& p) {
				p.m_TalentSetID = 138;
				p.m_CharacterID = 139;
			},
			{{140, 1}, {141, 2}}),
		Multi<NetworkPacketAbilityCooldown>("AbilityCooldown", 86, 17, NoFill, {{142, 1500, 1500, 1}}),
		Multi<NetworkPacketDamageAnimation>("DamageAnimation", 91, 122, NoFill,
		                                    {{143, 144, 0x101A, {{1, 2, 3}, {4, 5, 6}}, TerrainAt(12), {1, 2, 3}, 4.5f, 145}}),
		Single<NetworkPacketSeenTerrainEffect>("SeenTerrainEffect", 94, 8, [](auto& p) { p.m_EffectID = 146; }),
		Single<NetworkPacketTerrainEffectInfo>("TerrainEffectInfo", 94, 136 + 2 * 36 + 3 * 24,
		                                       [](auto& p) {
			                                       p.m_EffectID = 147;
			                                       p.m_VectorA = {1, 2, 3};
			                                       p.m_VectorB = {4, 5, 6};
			                                       p.m_VectorC = {7, 8, 9};
			                                       p.m_Values = {148, 149, 150, 151};
			                                       p.m_SignedValue = -152;
			                                       p.m_Areas = {{{1, 2, 3}, {4, 5, 6}}, {{-7, 8, -9}, {10, 11, 12}}};
			                                       p.m_Points = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
		                                       }),
		Multi<NetworkPacketTerrainEffectMovingDamage>(
			"TerrainEffectMovingDamage", 97, 24 + 2 * 24,
			[](auto& p) {
				p.m_Values = {153, 154};
				p.m_EffectID = 155;
			},
			{{1, 2, 3}, {4, 5, 6}}),
		Multi<NetworkPacketAbilityLearned>(
			"AbilityLearned", 113, 8 + 3 * 8, [](auto& p) { p.m_CharacterID = 156; }, {157, 158, 159}),
		Single<NetworkPacketAbortCast>("AbortCast", 123, 5,
		                               [](auto& p) {
			                               p.m_CastValue = 160;
			                               p.m_Reason = 3;
		                               }),

		// ---- items, crafting and currency
		Single<NetworkPacketItem>("Item", 20, 23 + 5,
		                          [](auto& p) {
			                          p.m_ItemID = 161;
			                          p.m_ItemData = Bytes(5, 11);
			                          p.m_Flags = 162;
			                          p.m_Count = 163;
			                          p.m_Slot = 164;
			                          p.m_Bag = 200;
		                          }),
		Single<NetworkPacketItemPosition>("ItemPosition", 47, 3,
		                                  [](auto& p) {
			                                  p.m_Slot = 119;
			                                  p.m_Bag = 204;
		                                  }),
		Single<NetworkPacketUseItemInfo>("UseItemInfo", 23, 27 + 4,
		                                 [](auto& p) {
			                                 p.m_ItemID = 165;
			                                 p.m_CharacterID = 166;
			                                 p.m_ItemData = Bytes(4, 12);
			                                 p.m_Count = 167;
		                                 }),
		Single<NetworkPacketMoveItem>("MoveItem", 32, 19,
		                              [](auto& p) {
			                              p.m_SourceSlot = 1;
			                              p.m_SourceBag = 2;
			                              p.m_TargetSlot = 3;
			                              p.m_TargetBag = 110;
			                              p.m_Count = 5;
			                              p.m_ID = 168;
			                              p.m_ThirdBag = 6;
			                              p.m_ThirdSlot = 7;
		                              }),
		Multi<NetworkPacketStartCrafting>(
			"StartCrafting", 44, 13 + 3 * 2,
			[](auto& p) {
				p.m_RecipeID = 169;
				p.m_Count = 170;
				p.m_Flag = 1;
			},
			{{0, 1}, {2, 3}, {8, 31}}),
		Multi<NetworkPacketProfessionSkill>(
			"ProfessionSkill", 61, 8 + 2 * 12, [](auto& p) { p.m_CharacterID = 171; }, {{172, 173, 174}, {175, 176, 177}}),
		Multi<NetworkPacketRecipeLearned>(
			"RecipeLearned", 62, 8 + 8, [](auto& p) { p.m_CharacterID = 178; }, {179}),
		Single<NetworkPacketCurrency>("Currency", 75, 12,
		                              [](auto& p) {
			                              p.m_Amount = 1234;
			                              p.m_Currency = "gold";
		                              }),

		// ---- quests, scenarios, dialogs and achievements
		Single<NetworkPacketQuestID>("QuestID", 74, 16,
		                             [](auto& p) {
			                             p.m_Word1 = 180;
			                             p.m_Word2 = 181;
		                             }),
		Single<NetworkPacketQuestID>("QuestIDWithThirdWord", 52, 24,
		                             [](auto& p) {
			                             p.m_Word1 = 182;
			                             p.m_Word2 = 183;
			                             p.m_Word3 = 184;
		                             }),
		Single<NetworkPacketQuestInfo>("QuestInfo", 49, 30 + 8,
		                               [](auto& p) {
			                               p.m_QuestRecord = Bytes(30, 13);
			                               p.m_Value = 185;
		                               }),
		Single<NetworkPacketQuestProgress>("QuestProgress", 51, 24 + 7,
		                                   [](auto& p) {
			                                   p.m_Word1 = 186;
			                                   p.m_Word2 = 187;
			                                   p.m_State = 188;
			                                   p.m_Progress = Bytes(7, 14);
		                                   }),
		Multi<NetworkPacketCompleteQuest>(
			"CompleteQuest", 52, 24 + 2 * 16,
			[](auto& p) {
				p.m_Word1 = 189;
				p.m_Word2 = 190;
				p.m_EndCharacterID = 191;
			},
			{{192, 193}, {194, 195}}),
		Multi<NetworkPacketAchievementProgress>(
			"AchievementProgress", 84, 24 + 2 * 16,
			[](auto& p) {
				p.m_AchievementID = 196;
				p.m_SecondID = 197;
				p.m_State = 198;
			},
			{{1, 199}, {2, 200}}),
		Single<NetworkPacketStartScenario>("StartScenario", 95, 10,
		                                   [](auto& p) {
			                                   p.m_ScenarioID = 201;
			                                   p.m_Stage = 202;
		                                   }),
		Single<NetworkPacketScenarioProgress>("ScenarioProgress", 95, 27 + (16 + 3) + 16,
		                                      [](auto& p) {
			                                      p.m_ScenarioID = 203;
			                                      p.m_InstanceID = 204;
			                                      p.m_Stage = 205;
			                                      p.m_StateFlags = 206;
			                                      p.m_Entries = {{1, Bytes(3, 15)}, {2, {}}};
		                                      }),
		Single<NetworkPacketAIDialog>("AIDialog", 111, 5 + 9,
		                              [](auto& p) {
			                              p.m_DialogName = "greet";
			                              p.m_Option = 207;
		                              }),
		Single<NetworkPacketShareQuest>("ShareQuest", 112, 24,
		                                [](auto& p) {
			                                p.m_Word1 = 208;
			                                p.m_Word2 = 209;
			                                p.m_SharerID = 210;
		                                }),

		// ---- chat, friends, parties, markers and favourite planets
		Single<NetworkPacketChatMessage>("ChatMessage", 21, 13 + 5,
		                                 [](auto& p) {
			                                 p.m_SenderID = 211;
			                                 p.m_Parameter = 212;
			                                 p.m_MessageType = 3;
			                                 p.m_Text = "hello";
		                                 }),
		Multi<NetworkPacketPartyChange>("PartyChange", 29, 2 * 9, NoFill, {{213, 4}, {214, 3}}),
		Single<NetworkPacketMarkers>("Markers", 71, 1 + 32 + 65 + 49,
		                             [](auto& p) {
			                             std::map<uint64_t, NetworkPacketMarkers::Marker_t> markers;
			                             markers[2] = {1, 2, {1, 2, 3}, {215, 216}, "Teleport"};
			                             markers[1] = {0, 1, {4, 5, 6}, {}, "Teleport"};
			                             auto built = NetworkPacketMarkers::GetPacketReplace(SharedPointer<Player_t>(),
			                                                                                 TerrainAt(13), markers);
			                             p.m_Operation = built->m_Operation;
			                             p.m_Body = built->m_Body;
		                             }),
		Single<NetworkPacketFavoritePlanets>("FavoritePlanets", 87, 33 + 4,
		                                     [](auto& p) {
			                                     p.m_Operation = 1;
			                                     p.m_Terrain = TerrainAt(14);
			                                     p.m_Name = "Home";
		                                     }),
		Single<NetworkPacketFriendData>("FriendData", 125, 84 + 3 + 2,
		                                [](auto& p) {
			                                p.m_Kind = 3;
			                                p.m_CharacterID = 217;
			                                p.m_GlobalID = Global(5);
			                                p.m_Name = "Fay";
			                                p.m_Note = "hi";
			                                p.m_FriendValue = 218;
			                                p.m_Level = 219;
		                                }),
		Single<NetworkPacketAddFriendByName>("AddFriendByName", 125, 3 + 1, [](auto& p) { p.m_Name = "Fay"; }),
		Single<NetworkPacketEditFriend>("EditFriend", 129, 64 + 4 + 1,
		                                [](auto& p) {
			                                p.m_GlobalID = Global(6);
			                                p.m_Text = "note";
		                                }),

		// ---- atomic player actions
		Single<NetworkPacketAtomicPlayerAction>("AtomicPlayerAction", 115, 5 + 14,
		                                        [](auto& p) {
			                                        auto exp = std::make_unique<PlayerActionAddExperience>();
			                                        exp->m_Experience = 220;
			                                        auto gold = std::make_unique<PlayerActionSetCurrencyAmount>();
			                                        gold->m_Currency = "gold";
			                                        gold->m_Amount = 221;
			                                        p.m_Parts.push_back(std::move(exp));
			                                        p.m_Parts.push_back(std::move(gold));
		                                        }),
	};
	return cases;
}
} // namespace PacketExamples
